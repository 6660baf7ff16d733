import json
import pickle

import pytest

from vantle import enums
from vantle.enums import FemDimension, RegionKind


@pytest.mark.parametrize(
    "kind, dim, codim",
    [
        (RegionKind.SOLID, FemDimension.DIM_3D, 0),
        (RegionKind.FACE, 3, 1),
        (RegionKind.EDGE, FemDimension.DIM_3D, 2),
        (RegionKind.POINT, 3, 3),
        (RegionKind.FACE, FemDimension.DIM_2D, 0),
        (RegionKind.EDGE, 2, 1),
        (RegionKind.POINT, 2, 2),
        # a surface mesh in space counts against its 3D embedding
        (RegionKind.FACE, FemDimension.SHELL, 1),
        (RegionKind.EDGE, FemDimension.SHELL, 2),
        (RegionKind.POINT, FemDimension.SHELL, 3),
    ],
)
def test_region_codim(kind, dim, codim):
    assert enums.region_codim(kind, dim) == codim


@pytest.mark.parametrize(
    "dim, material, boundary",
    [
        (FemDimension.DIM_3D, RegionKind.SOLID, RegionKind.FACE),
        (3, RegionKind.SOLID, RegionKind.FACE),
        (FemDimension.DIM_2D, RegionKind.FACE, RegionKind.EDGE),
        (2, RegionKind.FACE, RegionKind.EDGE),
        (FemDimension.SHELL, RegionKind.FACE, RegionKind.EDGE),
    ],
)
def test_region_kinds(dim, material, boundary):
    assert enums.material_region_kind(dim) is material
    assert enums.boundary_region_kind(dim) is boundary


def test_region_names():
    assert enums.region_name(RegionKind.SOLID, 2) == "s2"
    assert enums.region_name(RegionKind.FACE, 3) == "f3"
    assert enums.region_name(RegionKind.FACE, "inlet") == "inlet"
    with pytest.raises(TypeError):
        enums.region_name(RegionKind.FACE, 1.5)


def test_dimension_properties_and_values():
    assert [d.mesh_dim for d in FemDimension] == [2, 3, 3]
    assert [d.topo_dim for d in FemDimension] == [2, 3, 2]
    assert json.dumps([enums.PlaneMode.PLANE_STRESS]) == '["plane_stress"]'
    assert sorted(enums.EdgeLawType) == sorted(enums.EdgeLawType, key=lambda m: m.value)
    assert all(bool(k.value) for k in RegionKind)
    assert enums.REGION_KIND_TOPO_DIM[RegionKind.EDGE] == 1
    assert enums.FunctionSpaceType.H1 in enums.SCALAR_SPACE_TYPES
    assert enums.FunctionSpaceType.VECTOR_H1 not in enums.SCALAR_SPACE_TYPES
    assert pickle.loads(pickle.dumps(enums.StudyType.MODAL)) is enums.StudyType.MODAL
    with pytest.raises(ValueError):
        FemDimension(None)
    with pytest.raises(ValueError):
        enums.region_codim(RegionKind.FACE, 4)
