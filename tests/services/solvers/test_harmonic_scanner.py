"""Frequency-sweep service: ducts against their closed forms, every point against a direct solve,
the resonance against the modal study, and the failure paths."""
import cmath
import logging
import math

import ngsolve as ngs
import numpy as np
import pytest

from vantle.models.run_outcome import FrequencySweepResult, StaticResult
from vantle.models.study_settings import (FrequencySweepStudySettings, ModalStudySettings,
                                          StaticStudySettings)
from vantle.services.equation_builder import EquationBuilder
from vantle.services.harmonic_scanner import HarmonicScanner, HarmonicScannerProtocol
from vantle.services.mode_finder import ModeFinder
from vantle.services.operator_sets import FrequencySweepForms, SweepTerm
from vantle.services.steady_runner import SteadyRunner

LOGGER = "vantle.services.harmonic_scanner"
SPEED, LENGTH, FLUX = 343.0, 1.0, 2.0
# Away from the resonances f = n c / (2 L) = 171.5 n Hz.
FREQUENCIES = [40.0, 65.0, 90.0, 120.0, 140.0, 200.0, 230.0, 260.0, 300.0, 320.0]


def pressure_at(result, mesh, x):
    return result.gridfunction(mesh(x, 0.1))


def duct_model(helmholtz_model, law, *more):
    # The Neumann value is the outward normal derivative: -FLUX at x = 0 drives dp/dx = FLUX.
    return helmholtz_model(law("NEUMANN", "inlet", value=-FLUX), *more, wave_speed=SPEED)


def test_closed_duct_matches_the_closed_form(duct, helmholtz_model, law):
    fes = ngs.H1(duct, order=3)
    params = FrequencySweepStudySettings(frequencies=list(FREQUENCIES))
    result = HarmonicScanner().solve(duct_model(helmholtz_model, law), fes, params)
    assert isinstance(result, FrequencySweepResult)
    assert result.frequencies == FREQUENCIES and result.frequencies is not params.frequencies
    assert len(result.results) == len(FREQUENCIES)
    for frequency, point in zip(result.frequencies, result.results):
        assert isinstance(point, StaticResult) and point.gridfunction.space is fes
        k = 2 * math.pi * frequency / SPEED
        scale = FLUX / (k * abs(math.sin(k * LENGTH)))
        for x in np.linspace(0, LENGTH, 6):
            exact = FLUX * math.cos(k * (LENGTH - x)) / (k * math.sin(k * LENGTH))
            assert pressure_at(point, duct, x) == pytest.approx(exact, abs=1e-3 * scale)
        assert point.residual_norm < 1e-10


def test_matched_impedance_gives_a_travelling_wave(duct, helmholtz_model, law):
    # dp/dn = -i k p = -i omega / c p at the outlet absorbs the wave: |p| = FLUX / k everywhere.
    matched = law("ROBIN", "outlet", robin_coefficient_per_omega=-1j / SPEED)
    fes = ngs.H1(duct, order=3, complex=True)
    frequencies = FREQUENCIES[:4]
    result = HarmonicScanner().solve(duct_model(helmholtz_model, law, matched), fes,
                                     FrequencySweepStudySettings(frequencies=frequencies))
    for frequency, point in zip(frequencies, result.results):
        k = 2 * math.pi * frequency / SPEED
        for x in np.linspace(0, LENGTH, 5):
            assert abs(pressure_at(point, duct, x)) == pytest.approx(FLUX / k, rel=1e-3)
        # An outgoing wave exp(i k x) for this sign of the impedance.
        phase = pressure_at(point, duct, 0.5) / pressure_at(point, duct, 0.0)
        assert phase == pytest.approx(cmath.exp(0.5j * k), abs=1e-3)


def test_a_complex_impedance_on_a_real_space_is_refused(duct, helmholtz_model, law, logged):
    matched = law("ROBIN", "outlet", robin_coefficient_per_omega=-1j / SPEED)
    result = HarmonicScanner().solve(duct_model(helmholtz_model, law, matched), ngs.H1(duct, order=2),
                                     FrequencySweepStudySettings(frequencies=[100.0, 150.0]))
    assert result is None
    (combined,) = logged("vantle.services.steady_runner")
    assert "the space must be complex" in combined.getMessage()
    assert [r.getMessage() for r in logged(LOGGER)] == ["Error solving for frequency=100.0"]


def test_every_point_equals_a_direct_solve(duct, helmholtz_model, law):
    model = duct_model(helmholtz_model, law, law("ROBIN", "outlet", robin_coefficient=0.3))
    fes = ngs.H1(duct, order=2)
    frequencies = [55.0, 110.0, 250.0]
    result = HarmonicScanner().solve(model, fes, FrequencySweepStudySettings(
        frequencies=frequencies, num_threads=2))
    u, v = fes.TnT()
    load = ngs.LinearForm(-FLUX * v * ngs.ds("inlet")).Assemble().vec
    for frequency, point in zip(frequencies, result.results):
        k2 = (2 * math.pi * frequency / SPEED) ** 2
        operator = ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx - k2 * u * v * ngs.dx
                                    + 0.3 * u * v * ngs.ds("outlet")).Assemble()
        direct = ngs.GridFunction(fes)
        direct.vec.data = operator.mat.Inverse(fes.FreeDofs(), inverse="umfpack") * load
        assert point.gridfunction.vec.FV().NumPy() == pytest.approx(
            direct.vec.FV().NumPy(), rel=1e-9, abs=1e-12)


def test_the_resonance_peak_lies_at_the_first_eigenfrequency(duct, helmholtz_model, law):
    model = duct_model(helmholtz_model, law)
    fes = ngs.H1(duct, order=3)
    # K is singular (the constant mode), so the modal study looks about a shift below zero.
    forms = EquationBuilder().build_forms(model, fes)
    modes = ModeFinder().solve(model, fes, forms, ModalStudySettings(num_modes=2, shift=-1.0e4))
    first = math.sqrt(modes.eigenvalues[1]) / (2 * math.pi)
    step = 1.0
    frequencies = list(np.arange(150.0, 195.0, step))
    sweep = HarmonicScanner().solve(model, fes, FrequencySweepStudySettings(frequencies=frequencies))
    levels = [abs(pressure_at(point, duct, LENGTH)) for point in sweep.results]
    peak = frequencies[int(np.argmax(levels))]
    assert abs(peak - first) <= step
    assert first == pytest.approx(SPEED / (2 * LENGTH), rel=1e-4)


def test_a_point_at_a_natural_frequency_of_a_lossless_box_warns_naming_it(room, helmholtz_model,
                                                                          law, logged):
    # A closed, undamped box driven at its first natural frequency (of this very mesh) has no
    # answer; beside it, one per cent off, the answer is large but solved.
    model = helmholtz_model(law("DIRICHLET", "fixed"), source=1.0)
    fes = ngs.H1(room, order=3, dirichlet="fixed", complex=True)
    forms = EquationBuilder().build_forms(model, fes)
    modes = ModeFinder().solve(model, fes, forms, ModalStudySettings(num_modes=1))
    first = math.sqrt(modes.eigenvalues[0]) / (2 * math.pi)
    assert first == pytest.approx(SPEED / 2, rel=1e-4)  # the half wave between the fixed ends
    frequencies = [0.99 * first, first, 1.01 * first]
    sweep = HarmonicScanner().solve(model, fes, FrequencySweepStudySettings(frequencies=frequencies))
    assert sweep is not None and len(sweep.results) == 3  # a warning, not a failure
    (warning,) = logged("vantle.services.steady_runner", logging.WARNING)
    text = warning.getMessage()
    assert f" at {first!r} Hz exceeds 0.0001" in text
    assert "a driving frequency at or near a natural frequency of an undamped model" in text
    assert "a model without enough supports" in text
    assert logged("vantle.services.steady_runner") == []


def test_dirichlet_lift_reaches_every_point(duct, helmholtz_model, law):
    model = helmholtz_model(law("DIRICHLET", "inlet", value=1.0), wave_speed=SPEED)
    fes = ngs.H1(duct, order=3, dirichlet="inlet")
    result = HarmonicScanner().solve(model, fes, FrequencySweepStudySettings(frequencies=[100.0]))
    k = 2 * math.pi * 100.0 / SPEED
    for x in (0.0, 0.4, 0.9):  # p = cos(k (L - x)) / cos(k L)
        expected = math.cos(k * (LENGTH - x)) / math.cos(k * LENGTH)
        assert pressure_at(result.results[0], duct, x) == pytest.approx(expected, abs=1e-4)


class WithLoadTerms:
    """The equation builder's sweep forms with frequency-weighted loads added."""

    def __init__(self, *load_terms):
        self.load_terms = list(load_terms)

    def build_harmonic_sweep_forms(self, model, fes):
        forms = EquationBuilder().build_harmonic_sweep_forms(model, fes)
        forms.load_terms = self.load_terms
        return forms


def inlet_flux(fes):
    return ngs.LinearForm(fes.TestFunction() * ngs.ds("inlet"))


@pytest.mark.parametrize("is_complex, phase", [(False, 1.0), (True, 1j)], ids=["real", "complex"])
def test_frequency_weighted_loads_scale_the_closed_form(duct, helmholtz_model, law, is_complex,
                                                        phase):
    # An inlet flux FLUX * phase * omega / omega0, half of it (at omega0) a constant Neumann load
    # and the rest a load term: p = phase * omega / omega0 times the closed duct's answer. A
    # second load term of weight zero changes nothing.
    omega0 = 2 * math.pi * 100.0
    fes = ngs.H1(duct, order=3, complex=is_complex)
    rest = SweepTerm(form=inlet_flux(fes),
                     coefficient_fn=lambda omega: -FLUX * (phase * omega / omega0 - 0.5))
    idle = SweepTerm(form=inlet_flux(fes), coefficient_fn=lambda omega: 0.0)
    frequencies = [65.0, 140.0]
    result = HarmonicScanner().solve(helmholtz_model(law("NEUMANN", "inlet", value=-0.5 * FLUX),
                                                     wave_speed=SPEED),
                                     fes, FrequencySweepStudySettings(frequencies=frequencies),
                                     WithLoadTerms(rest, idle))
    for frequency, point in zip(frequencies, result.results):
        omega = 2 * math.pi * frequency
        k = omega / SPEED
        scale = FLUX / (k * abs(math.sin(k * LENGTH)))
        for x in (0.0, 0.35, 0.8):
            exact = phase * omega / omega0 * FLUX * math.cos(k * (LENGTH - x)) / (
                k * math.sin(k * LENGTH))
            assert pressure_at(point, duct, x) == pytest.approx(exact, abs=1e-3 * scale)
        assert point.residual_norm < 1e-10


def test_a_complex_load_weight_on_a_real_space_fails_the_point(duct, helmholtz_model, logged):
    fes = ngs.H1(duct, order=1)
    loads = WithLoadTerms(SweepTerm(form=inlet_flux(fes), coefficient_fn=lambda omega: 1j))
    result = HarmonicScanner().solve(helmholtz_model(), fes,
                                     FrequencySweepStudySettings(frequencies=[50.0, 60.0]), loads)
    assert result is None
    combining, point = logged(LOGGER)
    assert "load term 0 has the complex coefficient 1j" in combining.getMessage()
    assert combining.exc_info is not None
    assert point.getMessage() == "Error solving for frequency=50.0"


# ---------------------------------------------------------------------------------------------
# Order, repeats and overrides, with stand-ins


class FakeBuilder:
    """Sweep forms on a real space whose one term records the omegas it is asked for."""

    def __init__(self, fes, coefficient=None, load_coefficient=None):
        u, v = fes.TnT()
        self.omegas = []
        constant = ngs.BilinearForm(ngs.grad(u) * ngs.grad(v) * ngs.dx + u * v * ngs.dx)
        mass = ngs.BilinearForm(u * v * ngs.dx)
        load = ngs.LinearForm(v * ngs.dx)

        def record(omega):
            self.omegas.append(omega)
            return 0.0 if coefficient is None else coefficient(omega)

        load_terms = [] if load_coefficient is None else [
            SweepTerm(form=ngs.LinearForm(v * ngs.dx), coefficient_fn=load_coefficient)]
        self.forms = FrequencySweepForms(constant_bilinear_form=constant,
                                         terms=[SweepTerm(form=mass, coefficient_fn=record)],
                                         linear_form=load, load_terms=load_terms)

    def build_harmonic_sweep_forms(self, model, fes):
        return self.forms


class CountingRunner(SteadyRunner):
    def __init__(self, fail_at=None):
        self.calls = 0
        self.fail_at = fail_at

    def solve_combined(self, *args, **kwargs):
        self.calls += 1
        if self.calls == self.fail_at:
            return None
        return super().solve_combined(*args, **kwargs)


@pytest.fixture
def small(square, helmholtz_model):
    return helmholtz_model(), ngs.H1(square, order=1)


def test_frequencies_in_the_given_order_with_repeats(small):
    model, fes = small
    builder = FakeBuilder(fes)
    # Zero, integers and NumPy's real scalars are frequencies too.
    frequencies = [30.0, 10, 30.0, 0.0, np.float64(5.0), np.int64(0)]
    params = FrequencySweepStudySettings(frequencies=frequencies)
    result = HarmonicScanner().solve(model, fes, params, equation_builder=builder)
    assert builder.omegas == [2 * math.pi * f for f in frequencies]
    assert result.frequencies == frequencies and len(result.results) == 6
    params.frequencies.append(1.0)
    assert result.frequencies == frequencies[:6]


def test_an_empty_sweep(small, stats_at, caplog, stages):
    model, fes = small
    builder = FakeBuilder(fes)
    stats_at(logging.INFO)
    result = HarmonicScanner().solve(model, fes, FrequencySweepStudySettings(), builder)
    assert result.frequencies == [] and result.results == []
    assert builder.forms.constant_bilinear_form.mat.nze > 0  # assembled all the same
    assert stages() == ["build_forms", "assemble", "sweep"]
    sweep_line = caplog.records[-1].getMessage()
    assert "frequencies=0 threads=1" in sweep_line and "status" not in sweep_line
    assert "mean_point_s" not in sweep_line


def test_a_failed_point_ends_the_sweep(small, logged, stats_at, caplog):
    model, fes = small
    runner = CountingRunner(fail_at=3)
    stats_at(logging.INFO)
    params = FrequencySweepStudySettings(frequencies=[1.0, 2.0, 3.0, 4.0, 5.0])
    assert HarmonicScanner().solve(model, fes, params, FakeBuilder(fes), runner) is None
    assert runner.calls == 3
    (record,) = logged(LOGGER)
    assert (record.msg, record.args, record.exc_info) == ("Error solving for frequency=%r", (3.0,),
                                                          None)
    sweep_line = next(r.getMessage() for r in caplog.records
                      if r.getMessage().startswith("sweep"))
    assert "status=FAILED" in sweep_line and "mean_point_s=" in sweep_line
    assert "max_point_s=" in sweep_line


def test_subclass_solve_points_is_called(small):
    class Recording(HarmonicScanner):
        seen = []

        @staticmethod
        def _solve_points(fes, forms, params, steady_runner, static_params, point_times):
            Recording.seen.append((static_params.inverse, static_params.num_threads))
            return HarmonicScanner._solve_points(fes, forms, params, steady_runner, static_params,
                                                 point_times)

    model, fes = small
    params = FrequencySweepStudySettings(frequencies=[1.0], inverse="umfpack", num_threads=2)
    assert Recording().solve(model, fes, params, FakeBuilder(fes)) is not None
    assert Recording.seen == [("umfpack", 2)]


def test_solve_points_times_every_attempt(small):
    model, fes = small
    builder = FakeBuilder(fes)
    forms = builder.forms
    for form in (forms.constant_bilinear_form, forms.terms[0].form, forms.linear_form):
        form.Assemble()
    times = []
    params = FrequencySweepStudySettings(frequencies=[1.0, 2.0])
    results = HarmonicScanner._solve_points(fes, forms, params, CountingRunner(fail_at=2),
                                            StaticStudySettings(), times)
    assert results is None and len(times) == 2 and all(t >= 0 for t in times)
    assert HarmonicScanner._solve_points(fes, forms, FrequencySweepStudySettings(), SteadyRunner(),
                                         StaticStudySettings(), []) == []


def test_progress_after_every_solved_point(small):
    model, fes = small
    calls = []
    frequencies = [30.0, 10.0, 30.0]
    params = FrequencySweepStudySettings(frequencies=frequencies)
    result = HarmonicScanner().solve(model, fes, params, FakeBuilder(fes),
                                     progress=lambda *args: calls.append(args))
    assert calls == [(1, 3, 30.0), (2, 3, 10.0), (3, 3, 30.0)] and len(result.results) == 3
    calls.clear()
    assert HarmonicScanner().solve(model, fes, params, FakeBuilder(fes), CountingRunner(fail_at=2),
                                   progress=lambda *args: calls.append(args)) is None
    assert calls == [(1, 3, 30.0)]  # the failed point is not reported
    with pytest.raises(TypeError, match="progress must be a callable .* got 5"):
        HarmonicScanner().solve(model, fes, params, FakeBuilder(fes), progress=5)


class Stop(Exception):
    pass


def stop_after(points, error=Stop("cancelled")):
    def progress(done, total, frequency):
        if done == points:
            raise error

    return progress


def test_a_raising_progress_ends_the_sweep_as_a_failure(small, logged, stats_at, caplog):
    model, fes = small
    runner = CountingRunner()
    stats_at(logging.INFO)
    params = FrequencySweepStudySettings(frequencies=[1.0, 2.0, 3.0, 4.0])
    assert HarmonicScanner().solve(model, fes, params, FakeBuilder(fes), runner,
                                   progress=stop_after(2)) is None
    assert runner.calls == 2
    (record,) = logged(LOGGER)
    assert record.getMessage() == (
        "Sweep stopped by its progress callable after frequency=2.0: cancelled")
    assert record.exc_info is not None
    sweep_line = next(r.getMessage() for r in caplog.records if r.getMessage().startswith("sweep"))
    assert "status=FAILED" in sweep_line
    with pytest.raises(KeyboardInterrupt):
        HarmonicScanner().solve(model, fes, params, FakeBuilder(fes),
                                progress=stop_after(1, KeyboardInterrupt()))
    assert ngs.GetNumThreads() == 1


class Recorder:
    """Passes attribute reads through to `target`, writing their names into `log`."""

    def __init__(self, target, log, prefix="", deeper=()):
        self._target, self._log, self._prefix, self._deeper = target, log, prefix, deeper

    def __getattr__(self, name):
        self._log.append(self._prefix + name)
        value = getattr(self._target, name)
        return Recorder(value, self._log, name + ".") if name in self._deeper else value


def test_a_point_reads_the_forms_in_the_order_of_its_call(small):
    model, fes = small
    forms = FakeBuilder(fes).forms
    for form in (forms.constant_bilinear_form, forms.terms[0].form, forms.linear_form):
        form.Assemble()
    log = []
    recorded = Recorder(forms, log, deeper=("constant_bilinear_form", "linear_form"))
    results = HarmonicScanner._solve_points(fes, recorded, FrequencySweepStudySettings(
        frequencies=[1.0]), Recorder(SteadyRunner(), log), StaticStudySettings(), [])
    assert len(results) == 1
    assert log == ["terms", "solve_combined", "constant_bilinear_form",
                   "constant_bilinear_form.mat", "linear_form", "linear_form.vec", "load_terms",
                   "dirichlet_lift"]


def available(inverse):
    fes = ngs.H1(ngs.Mesh(ngs.unit_square.GenerateMesh(maxh=0.5)), order=1)
    u, v = fes.TnT()
    try:
        ngs.BilinearForm(u * v * ngs.dx).Assemble().mat.Inverse(inverse=inverse)
    except Exception:
        return False
    return True


@pytest.mark.parametrize("inverse", [
    "sparsecholesky", "umfpack",
    pytest.param("pardiso", marks=pytest.mark.skipif(not available("pardiso"),
                                                     reason="MKL's PARDISO is not installed")),
])
def test_a_sweep_equals_its_points_solved_alone(duct, helmholtz_model, law, inverse):
    # The sweep refactorises one matrix on its first ordering; each point solved on its own
    # factorises afresh. Complex weights, an impedance and a lift, at and near resonance.
    model = helmholtz_model(law("DIRICHLET", "inlet", value=1.0),
                            law("ROBIN", "outlet", robin_coefficient_per_omega=-0.3j / SPEED),
                            wave_speed=SPEED)
    fes = ngs.H1(duct, order=3, complex=True, dirichlet="inlet")
    frequencies = [40.0, 171.5, 175.0, 300.0]
    params = FrequencySweepStudySettings(frequencies=frequencies, inverse=inverse)
    sweep = HarmonicScanner().solve(model, fes, params)
    forms = EquationBuilder().build_harmonic_sweep_forms(model, fes)
    for form in [forms.constant_bilinear_form, forms.linear_form] + [t.form for t in forms.terms]:
        form.Assemble()
    for frequency, point in zip(frequencies, sweep.results):
        omega = 2 * math.pi * frequency
        alone = SteadyRunner().solve_combined(
            fes, forms.constant_bilinear_form.mat,
            [(t.form.mat, t.coefficient_fn(omega)) for t in forms.terms], forms.linear_form.vec,
            StaticStudySettings(inverse=inverse), dirichlet_lift=forms.dirichlet_lift)
        difference = ngs.Norm(point.gridfunction.vec - alone.gridfunction.vec)
        assert difference <= 1e-12 * ngs.Norm(alone.gridfunction.vec)


STRIP_FREQUENCIES = [199.0, 200.0, 201.0]


def strip_points(managed, path):
    """The strip's solutions at STRIP_FREQUENCIES with the default settings, by `path`."""
    if path == "sweep":
        settings = FrequencySweepStudySettings(frequencies=STRIP_FREQUENCIES)
        return [point.gridfunction for point in
                HarmonicScanner().solve(managed.sim_deck, managed.fes, settings).results]
    fes = managed.fes
    forms = EquationBuilder().build_harmonic_sweep_forms(managed.sim_deck, fes)
    for form in [forms.constant_bilinear_form, forms.linear_form] + [t.form for t in forms.terms]:
        form.Assemble()
    solutions = []
    for frequency in STRIP_FREQUENCIES:
        omega = 2 * math.pi * frequency
        terms = [(t.form.mat, t.coefficient_fn(omega)) for t in forms.terms]
        constant, load = forms.constant_bilinear_form.mat, forms.linear_form.vec
        if path == "combined":
            result = SteadyRunner().solve_combined(fes, constant, terms, load,
                                                   StaticStudySettings(),
                                                   dirichlet_lift=forms.dirichlet_lift)
        else:  # the static service's solve of an assembled matrix
            matrix = constant.CreateMatrix()
            matrix.AsVector().data = constant.AsVector()
            for mat, weight in terms:
                matrix.AsVector().data += weight * mat.AsVector()
            result = SteadyRunner()._solve_from_matrix(fes, matrix, load, StaticStudySettings(),
                                                       dirichlet_lift=forms.dirichlet_lift)
        solutions.append(result.gridfunction)
    return solutions


@pytest.mark.parametrize("path", ["sweep", "combined", "static"])
def test_an_indefinite_lossy_strip_is_solved_to_its_closed_form(lossy_strip, caplog, path):
    caplog.set_level(logging.WARNING)
    solutions = strip_points(lossy_strip, path)
    errors = [lossy_strip.error(p, f) for p, f in zip(solutions, STRIP_FREQUENCIES)]
    assert max(errors) < 1e-8, errors
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []


def test_a_point_solved_again_says_so_in_its_statistics(lossy_strip, stats_at, stages, caplog):
    # The clean points keep their one factorisation; the one at 200 Hz is refined.
    stats_at(logging.DEBUG)
    HarmonicScanner().solve(lossy_strip.sim_deck, lossy_strip.fes,
                            FrequencySweepStudySettings(frequencies=STRIP_FREQUENCIES))
    assert stages().count("solve") == 3 and stages().count("refine") == 1
    (refined,) = [r.getMessage() for r in caplog.records if r.getMessage().startswith("refine")]
    assert "refined_backward_error=" in refined


# ---------------------------------------------------------------------------------------------
# Failures


class NoForms:
    def build_harmonic_sweep_forms(self, model, fes):
        return None


def test_a_formulation_without_sweep_forms(small, logged):
    model, fes = small
    model.formulation.formulation_type = "custom"
    assert HarmonicScanner().solve(model, fes, FrequencySweepStudySettings(frequencies=[1.0])) is None
    assert [r.getMessage() for r in logged("vantle.services.equation_builder")] == [
        "Unsupported formulation type for harmonic sweep: custom"]
    assert [r.getMessage() for r in logged(LOGGER)] == [
        "Error building harmonic sweep forms for HelmholtzParameters"]


class BrokenAssembly(FakeBuilder):
    def build_harmonic_sweep_forms(self, model, fes):
        class Unassemblable:
            def Assemble(self):
                raise RuntimeError("cannot assemble")

        self.forms.constant_bilinear_form = Unassemblable()
        return self.forms


def test_an_assembly_failure_is_logged(small, logged):
    model, fes = small
    assert HarmonicScanner().solve(model, fes, FrequencySweepStudySettings(frequencies=[1.0]),
                                   BrokenAssembly(fes)) is None
    (record,) = logged(LOGGER)
    assert record.getMessage() == "Error assembling harmonic sweep forms: cannot assemble"
    assert record.exc_info is not None
    assert ngs.GetNumThreads() == 1  # the parallel section was left


def raising(error):
    def coefficient(omega):
        raise error

    return coefficient


class RaisingBuilder:
    def build_harmonic_sweep_forms(self, model, fes):
        raise LookupError("registry down")


@pytest.mark.parametrize(
    "builder, frequencies, error",
    [
        (lambda fes: FakeBuilder(fes, raising(ZeroDivisionError("coefficient"))), [1.0],
         ZeroDivisionError),
        (lambda fes: FakeBuilder(fes, raising(KeyboardInterrupt())), [1.0], KeyboardInterrupt),
        (lambda fes: FakeBuilder(fes, load_coefficient=raising(ZeroDivisionError("load"))), [1.0],
         ZeroDivisionError),
        (lambda fes: RaisingBuilder(), [1.0], LookupError),
    ],
    ids=["coefficient", "interrupt", "load coefficient", "builder"],
)
def test_exceptions_that_pass_through(small, logged, builder, frequencies, error):
    model, fes = small
    with pytest.raises(error):
        HarmonicScanner().solve(model, fes, FrequencySweepStudySettings(frequencies=frequencies),
                                builder(fes))
    assert logged(LOGGER) == []
    assert ngs.GetNumThreads() == 1


@pytest.mark.parametrize("frequencies, shown", [
    ([-100.0], "-100.0"),
    ([100.0, -1e-9, -5.0], "-1e-09"),
    ([100j], "100j"),
    ([100 + 0j], "(100+0j)"),
    ([True], "True"),
    ([np.bool_(False)], "np.False_"),
    ([math.nan], "nan"),
    ([100.0, math.inf], "inf"),
    ([10**400], repr(10**400)[:200] + "..."),
    (["ten"], "'ten'"),
    ([None], "None"),
    (100.0, "100.0"),  # one frequency, not a list of them
])
def test_frequencies_that_are_not_hertz_are_refused(small, logged, stats_at, stages, frequencies,
                                                    shown):
    model, fes = small
    stats_at(logging.INFO)
    # Refused before the forms are built: this builder would raise.
    result = HarmonicScanner().solve(model, fes, FrequencySweepStudySettings(frequencies=frequencies),
                                     RaisingBuilder())
    assert result is None
    assert [r.getMessage() for r in logged(LOGGER)] == [
        f"Sweep frequencies must be real, finite numbers of hertz >= 0, got {shown}"]
    assert stages() == []


@pytest.mark.parametrize("num_threads", [2.5, "4", True, -1, 10**30],
                         ids=["fraction", "text", "true", "negative", "huge"])
def test_a_thread_count_that_is_none_is_refused(small, logged, stats_at, stages, num_threads):
    model, fes = small
    stats_at(logging.INFO)
    settings = FrequencySweepStudySettings(frequencies=[100.0], num_threads=num_threads)
    assert HarmonicScanner().solve(model, fes, settings, RaisingBuilder()) is None
    (record,) = logged(LOGGER)
    assert record.getMessage().startswith(
        "Error solving the frequency sweep: num_threads must be None (one thread), 0 (every core)")
    assert stages() == []


@pytest.mark.parametrize("frequencies", [[1e308], [100.0, 1e308]],
                         ids=["overflow", "overflow-after-a-point"])
def test_a_frequency_without_a_finite_answer_fails(duct, helmholtz_model, law, logged, frequencies):
    model = duct_model(helmholtz_model, law, law("ROBIN", "outlet", robin_coefficient_per_omega=-1j))
    fes = ngs.H1(duct, order=1, complex=True)
    assert HarmonicScanner().solve(model, fes,
                                   FrequencySweepStudySettings(frequencies=frequencies)) is None
    (combined,) = logged("vantle.services.steady_runner")
    assert "the solution is not finite" in combined.getMessage()
    assert [r.getMessage() for r in logged(LOGGER)] == [
        f"Error solving for frequency={frequencies[-1]!r}"]


@pytest.mark.parametrize("frequencies", [[3e153], [100.0, 3e153]],
                         ids=["alone", "after-a-point"])
def test_a_frequency_whose_weights_overflow_fails_in_words(duct, helmholtz_model, law, logged,
                                                           frequencies):
    """omega**2 of such a frequency raised OverflowError "(34, 'Numerical result out of range')"
    out of the service instead of its failure path."""
    model = duct_model(helmholtz_model, law, law("ROBIN", "outlet", robin_coefficient_per_omega=-1j))
    fes = ngs.H1(duct, order=1, complex=True)
    assert HarmonicScanner().solve(model, fes,
                                   FrequencySweepStudySettings(frequencies=frequencies)) is None
    assert [r.getMessage() for r in logged(LOGGER)] == [
        "Error solving for frequency=3e+153: the weights of its frequency terms (omega**2 for the "
        "mass, omega = 2 pi f) overflow a float"]


def test_protocol():
    assert isinstance(HarmonicScanner(), HarmonicScannerProtocol)
