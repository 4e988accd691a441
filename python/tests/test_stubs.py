"""The shipped type stubs agree with the package."""

import ast
import os
import subprocess
import sys
from pathlib import Path

import ovnet

HERE = Path(__file__).resolve().parent
PACKAGE = Path(ovnet.__file__).resolve().parent


def run(args, **kwargs):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE.parent), MYPY_CACHE_DIR=str(kwargs.pop("cache")))
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=600, **kwargs)


def test_stubtest_finds_no_difference(tmp_path):
    out = run([sys.executable, "-m", "mypy.stubtest", "ovnet", "--allowlist",
               str(HERE / "stubtest-allowlist.txt")], cwd=tmp_path, cache=tmp_path / "cache")
    assert out.returncode == 0, out.stdout + out.stderr


def members(tree):
    """{class name: set of member names} and the module's functions, of a stub."""
    out = {"": set()}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            out[node.name] = {n.name if not isinstance(n, (ast.AnnAssign, ast.Assign))
                              else (n.target if isinstance(n, ast.AnnAssign) else n.targets[0]).id
                              for n in node.body
                              if isinstance(n, (ast.FunctionDef, ast.AnnAssign, ast.Assign))}
        elif isinstance(node, ast.FunctionDef):
            out[""].add(node.name)
    return out


def test_the_compiled_modules_names_match_stubgens(tmp_path):
    """stubtest sees only the names a compiled module has; stubgen lists them all."""
    out = run(["stubgen", "-p", "ovnet._ovnet", "-o", str(tmp_path)], cwd=tmp_path,
              cache=tmp_path / "cache")
    assert out.returncode == 0, out.stderr
    generated = members(ast.parse((tmp_path / "ovnet" / "_ovnet.pyi").read_text()))
    shipped = members(ast.parse((PACKAGE / "_ovnet.pyi").read_text()))
    assert generated == shipped


def test_every_public_name_has_a_docstring():
    import ovnet.aio
    import ovnet.testing

    missing = []
    for module in (ovnet, ovnet.aio, ovnet.testing):
        for name in getattr(module, "__all__", []):
            value = getattr(module, name)
            if callable(value) and not (value.__doc__ or "").strip():
                missing.append(f"{module.__name__}.{name}")
            for attr, member in vars(value).items() if isinstance(value, type) else []:
                if attr.startswith("_") or not callable(member) and not isinstance(member, property):
                    continue
                if not (getattr(member, "__doc__", "") or "").strip():
                    missing.append(f"{module.__name__}.{name}.{attr}")
    assert missing == []
