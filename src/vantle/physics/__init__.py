"""Physics records of the built-in formulations; importing the package registers them all."""
from vantle.physics.base import Physics, UnknownPhysicsError, is_registered, physics_for, register_physics
from vantle.physics.custom import CUSTOM

__all__ = ["Physics", "UnknownPhysicsError", "is_registered", "physics_for", "register_physics", "CUSTOM"]
