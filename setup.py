"""Builds the extension shardwatch._core: the pybind11 module and the library's
own sources (the core, the modules, the platform layer) compiled into one
shared object, so that `pip install .` needs nothing but a C++17 compiler and
Debian's python3-pybind11. The version is the library's (version.h)."""

import glob
import os
import re

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup
from setuptools.command.build_py import build_py

ROOT = os.path.dirname(os.path.abspath(__file__))


def version():
    # The one place the version is written: include/shardwatch/version.h.
    with open(os.path.join(ROOT, "include", "shardwatch", "version.h"), encoding="utf-8") as f:
        text = f.read()
    parts = [re.search(rf"#define SHARDWATCH_VERSION_{k}\s+(\d+)", text) for k in
             ("MAJOR", "MINOR", "PATCH")]
    if not all(parts):
        raise RuntimeError("no SHARDWATCH_VERSION_MAJOR/MINOR/PATCH in version.h")
    return ".".join(m.group(1) for m in parts)


def rel_glob(pattern):
    # setuptools wants paths relative to this file, in a stable order.
    return sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, pattern)))


LIBRARY_SOURCES = rel_glob("src/*.cpp") + rel_glob("modules/*/*.cpp") + rel_glob("platform/*/*.cpp")
HEADERS = (rel_glob("include/shardwatch/*.h") + rel_glob("src/*.h") + rel_glob("modules/*/*.h")
           + rel_glob("platform/*/*.h"))
PLATFORM_DIRS = sorted(os.path.relpath(d, ROOT) for d in glob.glob(os.path.join(ROOT, "platform/*"))
                       if os.path.isdir(d))


class build_py_eval_only(build_py):
    """Ships only the scoring modules of tools/eval as shardwatch._eval, not its tests."""

    def find_package_modules(self, package, package_dir):
        modules = super().find_package_modules(package, package_dir)
        if package == "shardwatch._eval":
            modules = [m for m in modules if m[1] in ("mot_metrics", "eval")]
        return modules


ext = Pybind11Extension(
    "shardwatch._core",
    rel_glob("python/src/*.cpp") + LIBRARY_SOURCES,
    include_dirs=["include", "include/shardwatch", "src"] + PLATFORM_DIRS,
    depends=HEADERS + rel_glob("python/src/*.h"),
    cxx_std=17,
    # Python's flags bring -fwrapv; the library is built as CMake builds it.
    extra_compile_args=["-fno-wrapv"],
)

# At most six compile jobs (the machine is shared); NPY_NUM_BUILD_JOBS overrides.
ParallelCompile("NPY_NUM_BUILD_JOBS", default=min(6, os.cpu_count() or 1)).install()

setup(
    version=version(),
    ext_modules=[ext],
    cmdclass={"build_ext": build_ext, "build_py": build_py_eval_only},
    # setuptools' scratch files stay beside CMake's build folders (ignored by git).
    options={"build": {"build_base": "build/python"}},
)
