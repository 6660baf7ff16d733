import pytest


@pytest.fixture
def unit_square_mesh():
    """A small structured-enough unit-square mesh with boundaries 'bottom', 'right', 'top', 'left'."""
    import ngsolve
    from netgen.occ import OCCGeometry, unit_square

    return ngsolve.Mesh(OCCGeometry(unit_square.shape, dim=2).GenerateMesh(maxh=0.25))
