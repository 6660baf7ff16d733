"""Weak-form modules of the formulations and the registry that finds their builders."""
from vantle.services.formulations.registry import (
    DEFLECTION,
    DISPLACEMENT,
    MEMBRANE_FORCE,
    MOMENT,
    ROTATION,
    SHEAR_FORCE,
    STRESS,
    STRESS_BOTTOM,
    STRESS_TOP,
    FormulationBuildSpec,
    build_spec_for,
)

__all__ = [
    "DEFLECTION",
    "DISPLACEMENT",
    "MEMBRANE_FORCE",
    "MOMENT",
    "ROTATION",
    "SHEAR_FORCE",
    "STRESS",
    "STRESS_BOTTOM",
    "STRESS_TOP",
    "FormulationBuildSpec",
    "build_spec_for",
]
