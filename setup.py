"""Builds the extension module quellmoor_dat._core from the library's own
sources and the pybind11 binding; see pyproject.toml for the command.

The C++ sources are compiled straight into the module (no CMake step), so
the package carries the whole library and needs nothing installed beside
it. Headers are included as "quellmoor_dat/<name>.hpp", as they are
installed, from the library's include/.
"""

import os
import re
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension
from setuptools import setup

ROOT = Path(__file__).resolve().parent
CRATE = Path("crates/quellmoor-dat")
PYTHON = CRATE / "bindings" / "python"


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(quellmoor_dat VERSION ([0-9.]+)", text).group(1)


VERSION = project_version()
# Objects of a build with other flags (scripts/python-check.sh's
# AddressSanitizer build) go elsewhere: setuptools reuses any object newer
# than its source, whatever flags made it.
BUILD_BASE = os.environ.get("QUELLMOOR_PYTHON_BUILD_BASE", "build/python")
# Every source of the library, but of its platform layer only the target's
# own file (src/internal/platform/file_posix.cpp or file_windows.cpp).
PLATFORM_FILE = "file_windows.cpp" if os.name == "nt" else "file_posix.cpp"
sources = sorted(
    str(p)
    for p in (CRATE / "src").rglob("*.cpp")
    if p.parent.name != "platform" or p.name == PLATFORM_FILE
)
# The binding, and the tool's write path (every file written whole, never
# through a link), which create() and extractall() write through.
sources += sorted(str(p) for p in (PYTHON / "src").glob("*.cpp"))
CLI = CRATE / "cli"
sources += [str(CLI / name) for name in ("file_output.cpp", "terminal.cpp", "stop_signals.cpp")]
sources += [str(CLI / ("file_output_windows.cpp" if os.name == "nt" else "file_output_posix.cpp"))]

# Both cores, unless NPY_NUM_BUILD_JOBS says otherwise.
ParallelCompile("NPY_NUM_BUILD_JOBS", default=2).install()

setup(
    version=VERSION,
    packages=["quellmoor_dat"],
    package_dir={"quellmoor_dat": str(PYTHON / "quellmoor_dat")},
    package_data={"quellmoor_dat": ["py.typed", "*.pyi"]},
    ext_modules=[
        Pybind11Extension(
            "quellmoor_dat._core",
            sources,
            cxx_std=23,
            include_dirs=[str(CRATE / "include")],
            define_macros=[
                ("QUELLMOOR_DAT_VERSION", f'"{VERSION}"'),
                ("QUELLMOOR_DAT_SOURCE_DIR", f'"{ROOT / CRATE}"'),
            ],
            # No debug information: it would make the module ten times larger.
            extra_compile_args=["-O2", "-g0"],
        )
    ],
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
    zip_safe=False,
)
