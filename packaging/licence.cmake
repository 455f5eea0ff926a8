# The project's licence and copyright holder, in one place: the Debian copyright file, the
# package's metadata and the LV2 plugin's doap:license all read these.
set(QUINDLE_LICENCE_SPDX "ISC")
set(QUINDLE_LICENCE_URI "http://spdx.org/licenses/ISC")
set(QUINDLE_COPYRIGHT_HOLDER "Tavrin")
set(QUINDLE_MAINTAINER "Quindle maintainers <maintainers@users.noreply.c-seed-cb52c750.example>")
set(QUINDLE_HOMEPAGE "https://quindle.invalid/")
