"""Results as VTK XML files for ParaView and other viewers: a .vtu per step, a .pvd per study.

`python -m vantle.export RESULTS.h5 [OUT_DIR]` converts a result file.
"""
from vantle.export.vtk_files import (
    ExportedStudy,
    default_subdivision,
    export_file,
    export_result,
    vtk_fields,
)

__all__ = ["ExportedStudy", "default_subdivision", "export_file", "export_result", "vtk_fields"]
