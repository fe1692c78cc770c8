#!/usr/bin/python3
"""The fixture writer's command line: writes a collection of detector HDF5
files with the real HDF5 library. `make_fixture.py --help` describes the
options, the files and the manifest. The writer lies in fixture_writer/ beside
this script: command_line (the options and the manifest), values (mask and
frames), collection (the files h5py writes), virtual (--vds), rewriters
(--writer h5wasm and h5repack) and file_bytes (what the manifest reads from
the files' own bytes)."""

import sys

from fixture_writer.command_line import main

if __name__ == "__main__":
    main(sys.argv[1:])
