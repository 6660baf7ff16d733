"""Where the examples write their files: vantle-output/<name> under the current folder.

Imported by the examples that write files (run as scripts, their folder is on sys.path)."""
import shutil
from pathlib import Path


def output_folder(name: str) -> Path:
    """vantle-output/<name> under the current folder, emptied: a run replaces the last one's files."""
    folder = Path("vantle-output") / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True, exist_ok=True)
    return folder
