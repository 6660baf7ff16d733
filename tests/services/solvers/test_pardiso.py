"""The optional PARDISO inverse (the `pardiso` extra installs MKL, which NGSolve loads) through the
public solve services, against closed forms."""
import cmath
import math

import ngsolve as ngs
import numpy as np
import pytest

from vantle.models.study_settings import FrequencySweepStudySettings, StaticStudySettings
from vantle.services.equation_builder import EquationBuilder
from vantle.services.harmonic_scanner import HarmonicScanner
from vantle.services.steady_runner import SteadyRunner

pytestmark = pytest.mark.skipif("pardiso" not in ngs.la.GetAvailableSolvers(),
                                reason="MKL's PARDISO is not installed (the pardiso extra)")

SPEED, LENGTH, FLUX = 343.0, 1.0, 2.0


def test_static_solve(square, helmholtz_model, law):
    # -u'' = 2 with u = 0 at x = 0 and x = 1: u = x (1 - x), exact at order 2.
    model = helmholtz_model(law("DIRICHLET", "left"), law("DIRICHLET", "right"), source=2.0)
    fes = ngs.H1(square, order=2, dirichlet="left|right")
    forms = EquationBuilder().build_forms(model, fes)
    result = SteadyRunner().solve(fes, forms, StaticStudySettings(inverse="pardiso"))
    exact = ngs.GridFunction(fes)
    exact.Set(ngs.x * (1 - ngs.x))
    assert result.gridfunction.vec.FV().NumPy() == pytest.approx(exact.vec.FV().NumPy(), abs=1e-10)
    assert result.residual_norm < 1e-10


@pytest.mark.parametrize("matched", [False, True], ids=["closed duct", "matched outlet"])
def test_sweep(duct, helmholtz_model, law, matched):
    # A duct driven by dp/dx = FLUX at x = 0: closed at x = LENGTH it holds a standing wave,
    # p = FLUX cos(k (L - x)) / (k sin(k L)); with a matched outlet, dp/dn = -i k p, a wave
    # travelling out, p = -i FLUX / k exp(i k x).
    laws = [law("NEUMANN", "inlet", value=-FLUX)]
    if matched:
        laws.append(law("ROBIN", "outlet", robin_coefficient_per_omega=-1j / SPEED))
    fes = ngs.H1(duct, order=3, complex=matched)
    frequencies = [65.0, 140.0, 230.0]
    params = FrequencySweepStudySettings(frequencies=frequencies, inverse="pardiso")
    result = HarmonicScanner().solve(helmholtz_model(*laws, wave_speed=SPEED), fes, params)
    for frequency, point in zip(frequencies, result.results):
        k = 2 * math.pi * frequency / SPEED
        for x in np.linspace(0, LENGTH, 5):
            if matched:
                exact = -1j * FLUX / k * cmath.exp(1j * k * x)
            else:
                exact = FLUX * math.cos(k * (LENGTH - x)) / (k * math.sin(k * LENGTH))
            scale = FLUX / (k * abs(math.sin(k * LENGTH))) if not matched else FLUX / k
            assert point.gridfunction(duct(x, 0.1)) == pytest.approx(exact, abs=2e-3 * scale)
