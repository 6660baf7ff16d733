import ngsolve as ngs
import pytest
from netgen.occ import Glue, OCCGeometry, Rectangle, X, Y


@pytest.fixture(scope="module")
def two_rooms():
    """Rooms 'a' ([0,1]^2) and 'b' ([1,2]x[0,1]); edges 'left' of a, 'right' of b; vertex 'corner'."""
    a = Rectangle(1, 1).Face()
    a.faces.name = "a"
    a.edges.Min(X).name = "left"
    a.vertices.Min(X + Y).name = "corner"
    b = Rectangle(1, 1).Face().Move((1, 0, 0))
    b.faces.name = "b"
    b.edges.Max(X).name = "right"
    return ngs.Mesh(OCCGeometry(Glue([a, b]), dim=2).GenerateMesh(maxh=0.4))
