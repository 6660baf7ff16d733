"""Meshes, models and log helpers shared by the tests of the solve services."""
import logging

import ngsolve as ngs
import pytest
from netgen.occ import OCCGeometry, Rectangle, X, Y

from vantle.enums import EdgeLawType, FemDimension
from vantle.models.edge_law import EdgeLaw
from vantle.models.physics_recipe import PhysicsRecipe
from vantle.models.recipe_settings import HelmholtzParameters
from vantle.models.sim_deck import SimDeck

SPEED = 343.0
DUCT_LENGTH, DUCT_HEIGHT = 1.0, 0.2


def _rectangle(width, height, maxh, names):
    face = Rectangle(width, height).Face()
    face.edges.Min(X).name = names[0]
    face.edges.Max(X).name = names[1]
    face.edges.Min(Y).name = names[2]
    face.edges.Max(Y).name = names[3]
    return ngs.Mesh(OCCGeometry(face, dim=2).GenerateMesh(maxh=maxh))


@pytest.fixture(scope="session")
def square():
    """The unit square with sides 'left', 'right', 'bottom', 'top'."""
    return _rectangle(1.0, 1.0, 0.25, ("left", "right", "bottom", "top"))


@pytest.fixture(scope="session")
def duct():
    """A 2D duct along x: 'inlet' at x = 0, 'outlet' at x = DUCT_LENGTH, 'wall' top and bottom."""
    return _rectangle(DUCT_LENGTH, DUCT_HEIGHT, 0.05, ("inlet", "outlet", "wall", "wall"))


@pytest.fixture(scope="session")
def room():
    """The 1 x 0.5 rectangle: 'fixed' at x = 0 and x = 1, 'rigid' at y = 0 and y = 0.5."""
    return _rectangle(1.0, 0.5, 0.1, ("fixed", "fixed", "rigid", "rigid"))


@pytest.fixture(scope="session")
def helmholtz_model():
    """helmholtz_model(*edge_laws, source=0.0, wave_speed=SPEED): a 2D acoustic model."""

    def make(*edge_laws, source=0.0, wave_speed=SPEED, formulation_type="helmholtz"):
        return SimDeck(
            dimension=FemDimension.DIM_2D,
            formulation=PhysicsRecipe(
                formulation_type=formulation_type,
                parameters=HelmholtzParameters(source=source, wave_speed=wave_speed),
            ),
            edge_laws=list(edge_laws),
        )

    return make


@pytest.fixture(scope="session")
def law():
    """law("DIRICHLET", "left", value=1.0): one EdgeLaw."""
    return lambda bc_type, region, **fields: EdgeLaw(
        bc_type=EdgeLawType[bc_type], region=region, **fields
    )


@pytest.fixture
def logged(caplog):
    """logged(logger, level=ERROR): the records of one logger at one level."""
    caplog.set_level(logging.DEBUG)
    return lambda logger, level=logging.ERROR: [
        r for r in caplog.records if r.name == logger and r.levelno == level
    ]


@pytest.fixture
def stages(caplog):
    """stages(): the stage names of the statistics lines, in order."""
    return lambda: [
        r.getMessage().split("|")[0].strip() for r in caplog.records if r.name == "vantle.stats"
    ]


@pytest.fixture
def stats_at(caplog):
    """Enables the statistics logger at a level for one test (the level it had is restored)."""
    logger = logging.getLogger("vantle.stats")
    before = logger.level

    def enable(level):
        logger.setLevel(level)
        caplog.set_level(level, logger="vantle.stats")

    yield enable
    logger.setLevel(before)
