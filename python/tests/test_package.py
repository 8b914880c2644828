"""The installed package: its version and its type stubs match the library."""

import ast
import importlib.metadata
import pathlib

import shardwatch
from shardwatch import _core


def test_version_is_the_librarys():
    assert shardwatch.__version__ == importlib.metadata.version("shardwatch")
    assert all(p.isdigit() for p in shardwatch.__version__.split("."))


def _stub_names():
    stub = pathlib.Path(_core.__file__).with_name("_core.pyi")
    tree = ast.parse(stub.read_text())
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = set()
            for n in node.body:
                if isinstance(n, ast.FunctionDef) and not n.name.startswith("__"):
                    members.add(n.name)
                elif isinstance(n, ast.AnnAssign):
                    members.add(n.target.id)
            names[node.name] = members
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = None
    return names


def test_stubs_cover_the_compiled_module():
    stubs = _stub_names()
    public = {n for n in dir(_core) if not n.startswith("_")}
    assert set(stubs) == public
    for name, members in stubs.items():
        if members is None:
            continue
        runtime = {n for n in dir(getattr(_core, name)) if not n.startswith("_")}
        assert members == runtime, name
