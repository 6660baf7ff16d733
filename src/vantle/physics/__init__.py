"""Physics records of the built-in formulations; importing the package registers them all."""
from vantle.physics.base import Physics, UnknownPhysicsError, is_registered, physics_for, register_physics
from vantle.physics.custom import CUSTOM
from vantle.physics.elastic_solid import ELASTIC_SOLID
from vantle.physics.helmholtz import HELMHOLTZ
from vantle.physics.plate import PLATE
from vantle.physics.shell import SHELL

__all__ = [
    "Physics",
    "UnknownPhysicsError",
    "is_registered",
    "physics_for",
    "register_physics",
    "CUSTOM",
    "ELASTIC_SOLID",
    "HELMHOLTZ",
    "PLATE",
    "SHELL",
]
