// The preset reader against the shared table of cases (common/preset_cases.tsv), its file checks,
// the number and name rules it shares with the CLI, and the metadata table against the module.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/names.h"
#include "common/parameters.h"
#include "common/preset.h"
#include "quindle.h"

namespace fs = std::filesystem;
using namespace quindle;

namespace {

// Only the two entries that read_param_table calls are filled in; the rest of the table stays
// null.
std::vector<ParamInfo> module_params() {
    tesk_mod_api api{};
    api.get_param_count = tesk_mod_get_param_count;
    api.get_param_info = tesk_mod_get_param_info;
    return read_param_table(api);
}

// One row of the table: its name, the preset text with escapes resolved, and one expectation for
// each remaining field.
struct Case {
    int line; // in the table
    std::string name, text;
    std::vector<std::string> expect;
};

// \n \r \t \\ and \xHH, as the table's syntax defines them.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t k = 0; k < s.size(); ++k) {
        // A lone backslash at the very end has nothing to escape and is copied as it stands.
        if (s[k] != '\\' || k + 1 == s.size()) {
            out += s[k];
            continue;
        }
        const char c = s[++k];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == '\\')
            out += '\\';
        else if (c == 'x' && k + 2 < s.size()) {
            // k is at the x, so the hex digits are at k + 1 and k + 2: \xEF becomes the byte 239.
            // After k += 2 the loop's own ++k steps past the second digit.
            out += static_cast<char>(std::stoi(s.substr(k + 1, 2), nullptr, 16));
            k += 2;
        } else
            ADD_FAILURE() << "unknown escape \\" << c << " in " << s;
    }
    return out;
}

std::vector<Case> read_cases() {
    std::ifstream f(QUINDLE_PRESET_CASES);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns a vector.
    EXPECT_TRUE(f) << QUINDLE_PRESET_CASES;
    std::vector<Case> cases;
    std::string line;
    // number also counts the comments and blank lines skipped below, so a failure points at the
    // real line of the table.
    for (int number = 1; std::getline(f, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream s(line);
        for (std::string field; std::getline(s, field, '\t');) fields.push_back(field);
        // getline gives no field after a trailing tab, so the empty one is added by hand. Without
        // it a case whose preset text is empty would have one field and fail the next check.
        if (line.back() == '\t') fields.push_back("");
        EXPECT_GE(fields.size(), 2u) << "line " << number;
        if (fields.size() < 2) continue;
        cases.push_back(
            {number, fields[0], unescape(fields[1]), {fields.begin() + 2, fields.end()}});
    }
    return cases;
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

class Presets : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/quindle-preset-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // remove_all deletes a symbolic link itself and not its target, which matters for the link to
    // /dev/zero made in a test below.
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        const std::string p = (dir_ / name).string();
        // Binary mode keeps \r and other bytes as given. The temporary stream is destroyed at the
        // end of the statement, so the file is flushed and closed before its path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    fs::path dir_;
    const std::vector<ParamInfo> params_ = module_params();
};

TEST_F(Presets, EveryCaseOfTheSharedTable) {
    const std::vector<Case> cases = read_cases();
    // Guards against passing on an empty or cut-off table: at least 51 cases must have been read.
    ASSERT_GT(cases.size(), 50u);
    for (const Case& c : cases) {
        SCOPED_TRACE("preset_cases.tsv:" + std::to_string(c.line) + " " + c.name);
        // Each case overwrites the same file, which is why the preset name is expected to be
        // "case" throughout.
        const std::string path = write("case.preset", c.text);
        std::vector<std::string> errors, warnings;
        std::vector<std::pair<std::string, float>> values, warned, host_expected;
        std::vector<std::pair<std::string, std::string>> host;
        std::string description;
        for (const std::string& e : c.expect) {
            // An expectation is a kind, a blank and an argument. "warn Mix=1" would give kind
            // "warn" and arg "Mix=1", with eq 3, counted within arg.
            const std::size_t sp = e.find(' ');
            const std::string kind = e.substr(0, sp);
            const std::string arg = sp == std::string::npos ? "" : e.substr(sp + 1);
            const std::size_t eq = arg.find('=');
            if (kind == "error") {
                errors.push_back(arg);
            } else if (kind == "warning") {
                warnings.push_back(arg);
            } else if (kind == "description") {
                description = arg;
            } else if (kind == "ok" || kind == "warn") {
                ASSERT_NE(eq, std::string::npos) << e;
                values.push_back({arg.substr(0, eq), std::strtof(arg.c_str() + eq + 1, nullptr)});
                // A warn line describes a value that was clamped: it is expected among the values
                // like an ok one, and must also have a warning at the same place in the order.
                if (kind == "warn") warned.push_back(values.back());
            } else if (kind == "host") {
                ASSERT_NE(eq, std::string::npos) << e;
                host.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
            } else {
                ADD_FAILURE() << "unknown expectation " << e;
            }
        }
        // The reader throws at the first fault, so the error fragments of a case must all occur in
        // that one message. Other expectations of the case are not compared.
        if (!errors.empty()) {
            try {
                read_preset(path, params_);
                ADD_FAILURE() << "accepted, but the case expects an error";
            } catch (const PresetError& err) {
                for (const std::string& part : errors)
                    EXPECT_TRUE(contains(err.what(), part)) << err.what() << "\nlacks: " << part;
                EXPECT_TRUE(std::string(err.what()).starts_with(path + ":")) << err.what();
                // A message must stay on one line, even when it quotes text from the preset.
                EXPECT_EQ(std::count(err.what(), err.what() + std::strlen(err.what()), '\n'), 0);
            }
            continue;
        }
        Preset p;
        try {
            p = read_preset(path, params_);
        } catch (const PresetError& err) {
            ADD_FAILURE() << "refused: " << err.what();
            continue;
        }
        // description is still empty when the case lists none, so the reader must then report none
        // too.
        EXPECT_EQ(p.description, description);
        EXPECT_EQ(p.name, "case");
        // Asserted, not just expected, because the loop indexes both vectors. A mismatch ends the
        // whole test, later cases included.
        ASSERT_EQ(p.values.size(), values.size());
        for (std::size_t k = 0; k < values.size(); ++k) {
            EXPECT_EQ(params_[static_cast<std::size_t>(p.values[k].index)].name, values[k].first);
            // Compared exactly: the reader must arrive at the same float that strtof gives for the
            // number in the table.
            EXPECT_EQ(p.values[k].value, values[k].second) << values[k].first;
        }
        ASSERT_EQ(p.host.size(), host.size());
        for (std::size_t k = 0; k < host.size(); ++k) {
            EXPECT_EQ(p.host[k].key, host[k].first);
            EXPECT_EQ(p.host[k].value, host[k].second);
        }
        // One warning per clamped value, in order, each naming the file, a line and the value.
        ASSERT_EQ(p.warnings.size(), warned.size());
        for (std::size_t k = 0; k < warned.size(); ++k) {
            EXPECT_TRUE(p.warnings[k].starts_with(path + ":")) << p.warnings[k];
            EXPECT_TRUE(contains(p.warnings[k], warned[k].first + " = ")) << p.warnings[k];
            EXPECT_TRUE(contains(p.warnings[k], "is outside its range [")) << p.warnings[k];
        }
        // These fragments have no order: each may be found in any of the warnings.
        for (const std::string& part : warnings) {
            bool found = false;
            for (const std::string& w : p.warnings) found = found || contains(w, part);
            EXPECT_TRUE(found) << "no warning contains: " << part;
        }
    }
}

TEST_F(Presets, LinesAreNumberedInMessagesAndValues) {
    const Preset p =
        read_preset(write("lines.preset", "# d\n\n# c\nMix = 0.5\r\n\nOutput Gain = 3\n"), params_);
    ASSERT_EQ(p.values.size(), 2u);
    EXPECT_EQ(p.values[0].line, 4);
    EXPECT_EQ(p.values[1].line, 6);
    ASSERT_EQ(p.warnings.size(), 1u);
    EXPECT_TRUE(p.warnings[0].starts_with(dir_.string() + "/lines.preset:6: Output Gain = 3"))
        << p.warnings[0];
    try {
        read_preset(write("bad.preset", "Mix = 1\nMix = 1\n"), params_);
        FAIL();
    } catch (const PresetError& e) {
        EXPECT_EQ(e.line(), 2);
        EXPECT_EQ(e.path(), dir_.string() + "/bad.preset");
    }
}

// Only a small regular file is read; anything else fails at once, before a byte is read.
TEST_F(Presets, OnlySmallRegularFilesAreRead) {
    const std::string fifo = (dir_ / "fifo.preset").string();
    // Nothing writes to this FIFO, so a reader that opened it in blocking mode would hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir_ / "dir.preset");
    fs::create_symlink("/dev/zero", dir_ / "zero.preset");
    // "Mix = 1\n" is 8 bytes, so the file comes to exactly 65536, the largest size allowed. The
    // filler is a single comment line.
    const std::string exact =
        write("exact.preset", "Mix = 1\n" + std::string(kPresetMaxBytes - 8, '#'));
    const std::string over = write("over.preset", std::string(kPresetMaxBytes + 1, '#'));
    const struct {
        std::string path, message;
    } refused[] = {
        {"/dev/zero", "/dev/zero: is a device, not a preset file"},
        {(dir_ / "zero.preset").string(), "zero.preset: is a device"},
        {fifo, "fifo.preset: is a FIFO, not a preset file"},
        {(dir_ / "dir.preset").string(), "dir.preset: is a directory, not a preset file"},
        {over, "over.preset: is larger than 64 KiB"},
        {(dir_ / "none.preset").string(), "none.preset: no such preset file"},
    };
    for (const auto& r : refused) {
        const auto start = std::chrono::steady_clock::now();
        try {
            read_preset(r.path, params_);
            ADD_FAILURE() << r.path << " was read";
        } catch (const PresetError& e) {
            EXPECT_TRUE(contains(e.what(), r.message)) << e.what();
            EXPECT_EQ(e.line(), 0);
        }
        // The description reader must refuse the same files, though it needs only the first line.
        EXPECT_THROW(read_preset_description(r.path), PresetError) << r.path;
        // The time limit covers both calls on the path and catches a reader that goes through much
        // data before it refuses.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << r.path;
    }
    EXPECT_EQ(read_preset(exact, params_).values.size(), 1u);
}

TEST_F(Presets, ShippedPresetsReadCleanly) {
    int count = 0;
    for (const auto& e : fs::directory_iterator(QUINDLE_PRESETS_DIR)) {
        if (e.path().extension() != ".preset") continue;
        ++count;
        SCOPED_TRACE(e.path().string());
        const Preset p = read_preset(e.path().string(), params_);
        EXPECT_GT(p.description.size(), 10u);
        EXPECT_FALSE(p.values.empty());
        // The streamed message is evaluated only on failure, so warnings[0] is not touched while
        // the list is empty.
        EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
        EXPECT_EQ(read_preset_description(e.path().string()), p.description);
    }
    // Without a minimum, an empty directory would pass with no preset read.
    EXPECT_GE(count, 6);
}

TEST(Numbers, DecimalsBeyondEveryRangeClampLikeAnyOther) {
    // Overflow gives infinity rather than a refusal, so that such a number can be clamped to the
    // end of a range.
    EXPECT_EQ(parse_decimal("1e400"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse_decimal("-1e400"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse_decimal("0.0000001e-400"), 0.0);
    // Neither the digits nor the exponent fits a double alone, but 10^400 times 10^-400 is 1. The
    // parser must combine them before it decides on overflow or underflow; the next line tests the
    // reverse.
    EXPECT_EQ(parse_decimal("1" + std::string(400, '0') + "e-400"), 1.0);
    EXPECT_EQ(parse_decimal("0." + std::string(400, '0') + "1e401"), 1.0);
    EXPECT_TRUE(std::signbit(*parse_decimal("-1e-400")));
    EXPECT_EQ(parse_decimal(" +2.5e3 "), 2500.0);
    for (const char* bad : {"", " ", "nan", "inf", "0x10", "1e", "1.5.", "--1", "1 e3", "e3"})
        EXPECT_FALSE(parse_decimal(bad)) << bad;
    // The range test is on the float the value becomes: 0.2 is 0.2f, the bottom of its range.
    EXPECT_FALSE(clamp_to_range(0.2, 0.2f, 10.0f).clamped);
    // 1e39 and -3.5e38 lie beyond the largest float, about 3.4e38, and must still end at the
    // nearer bound.
    EXPECT_EQ(clamp_to_range(1e39, 0.0f, 4.0f).value, 4.0f);
    EXPECT_EQ(clamp_to_range(-3.5e38, 0.0f, 4.0f).value, 0.0f);
    // Floats just above 4 are about 0.00000048 apart, so 4.000001 stays above 4 after rounding and
    // counts as clamped.
    EXPECT_TRUE(clamp_to_range(4.000001, 0.0f, 4.0f).clamped);
}

TEST(Names, ClosestNamesPreferContainedWordsAndSmallTypos) {
    const std::vector<std::string> names = {"Input Drive", "Clip Hardness", "High Cutoff",
                                            "Low Cutoff",  "Output Gain",   "Mix"};
    // The swapped letters, the underscore and the lower case must together still lead to one name.
    EXPECT_EQ(closest_names(names, "inptu_drive"), (std::vector<std::string>{"Input Drive"}));
    EXPECT_EQ(closest_names(names, "gain"), (std::vector<std::string>{"Output Gain"}));
    // Both names contain the word, and they come back in the order of the list.
    EXPECT_EQ(closest_names(names, "cutoff"),
              (std::vector<std::string>{"High Cutoff", "Low Cutoff"}));
    EXPECT_TRUE(closest_names(names, "zzzzzzzz").empty());
    EXPECT_EQ(in_quotes(std::string("a\x01\n") + std::string(80, 'b')),
              "\"a??" + std::string(57, 'b') + "...\"");
}

// The compiled-in table describes exactly the module's parameters, in its order.
TEST(Metadata, TableMatchesTheModule) {
    const std::vector<ParamInfo> params = module_params();
    const std::vector<ParamMeta>& meta = parameter_metadata();
    ASSERT_EQ(meta.size(), params.size());
    for (std::size_t k = 0; k < params.size(); ++k) {
        SCOPED_TRACE(params[k].name);
        EXPECT_EQ(meta[k].index, static_cast<int>(k));
        EXPECT_EQ(meta[k].name, params[k].name);
        // Comparing addresses shows that the lookup returns the shared row itself, and that no
        // earlier row has the same name.
        EXPECT_EQ(find_metadata(params[k].name), &meta[k]);
        // A logarithmic scale needs a range above zero; an integer one whole-number bounds.
        if (meta[k].scale == Scale::Log) {
            EXPECT_GT(params[k].min, 0.0f);
        }
        if (meta[k].scale == Scale::Integer) {
            EXPECT_EQ(params[k].min, std::round(params[k].min));
            EXPECT_EQ(params[k].max, std::round(params[k].max));
        }
    }
    // The lookup is exact, so a difference in case alone finds nothing, unlike the matching of
    // names in presets.
    EXPECT_EQ(find_metadata("input drive"), nullptr);
    EXPECT_EQ(find_metadata("Sample Hold")->scale, Scale::Integer);
    EXPECT_EQ(find_metadata("Bitcrush Bits")->scale, Scale::Linear);
    EXPECT_EQ(find_metadata("High Cutoff")->unit, "Hz");
}

TEST(Metadata, MalformedTablesAreRefusedWithTheLine) {
    const std::string header = "index\tname\tunit\tlv2_unit\tscale\tdescription\n";
    const struct {
        std::string text, message;
    } cases[] = {
        {"index name unit\n", "t.tsv:1: expected the header line"},
        {header + "0\tMix\t\t\tlinear\n", "t.tsv:2: expected 6 tab-separated fields, found 5"},
        {header + "1\tMix\t\t\tlinear\td\n", "t.tsv:2: expected index 0"},
        {header + "0\tMix\t\t\tcurved\td\n", "t.tsv:2: scale must be"},
        {header + "0\tMix\t\tcustom:things\tlinear\td\n", "t.tsv:2: lv2_unit must be"},
        {header + "0\tMix\t\tunits:hz\tlinear\td\n", "t.tsv:2: lv2_unit must be"},
        {header + "0\tMix\t\t\tlinear\t\n", "t.tsv:2: name and description"},
        {"# only a comment\n" + header, "t.tsv: no parameter rows"},
    };
    for (const auto& c : cases) {
        try {
            // Reaching the next line means the table was accepted, which is the failure here.
            parse_parameter_table(c.text, "t.tsv");
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(contains(e.what(), c.message)) << e.what();
        }
    }
    // A comment before the header and CRLF line ends are accepted, and a custom label may contain
    // blanks when the row has a unit symbol. The description must come back without the \r.
    const auto rows = parse_parameter_table(
        "# c\r\n" + header + "0\tRate\t/s\tcustom:checks per second\tlog\tChecks.\r\n", "t.tsv");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].lv2_unit, "custom:checks per second");
    EXPECT_EQ(rows[0].description, "Checks.");
}

} // namespace
