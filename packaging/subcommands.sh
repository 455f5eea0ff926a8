#!/bin/sh
# subcommands.sh < HELP: the subcommands a `quindle --help` text lists, one a line: the indented
# first words of its "Subcommands:" section. make-man.sh and check-man.sh both read the list so.
set -eu
sed -n '/^Subcommands:/,/^[^ ]/{/^  [a-z]/p}' | awk '{print $1}'
