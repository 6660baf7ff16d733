"""Response curves and modal bar charts: the PNG is written and the plotted arrays are the
response; without matplotlib, one error naming the extra."""
import math
import subprocess
import sys

import ngsolve as ngs
import numpy as np
import pytest
from netgen.occ import OCCGeometry, Rectangle

from vantle.models.run_outcome import FrequencySweepResult, ModalResult, StaticResult
from vantle.plots import modal_bar_chart, response_curve

PNG = b"\x89PNG\r\n\x1a\n"
VALUES = [1 + 1j, 2e-5, -0.5j, 10.0]
FREQUENCIES = [10.0, 20.0, 40.0, 80.0]


@pytest.fixture(scope="module")
def sweep():
    """A sweep whose solution is the constant VALUES[i] at frequency i."""
    mesh = ngs.Mesh(OCCGeometry(Rectangle(1, 1).Face(), dim=2).GenerateMesh(maxh=0.5))
    results = []
    for value in VALUES:
        gf = ngs.GridFunction(ngs.H1(mesh, order=1, complex=True))
        gf.Set(value)
        results.append(StaticResult(gridfunction=gf, residual_norm=0.0))
    return FrequencySweepResult(frequencies=FREQUENCIES, results=results)


@pytest.mark.parametrize("options, magnitude, label", [
    # a sweep's pressure is an amplitude: the level of its RMS |p| / sqrt(2), as the export writes it
    ({}, [20 * math.log10(abs(v) / math.sqrt(2) / 20e-6) for v in VALUES],
     "sound pressure level (RMS of amplitude) [dB re 20 µPa]"),
    ({"reference": 1e-5}, [20 * math.log10(abs(v) / 1e-5) for v in VALUES], "|pressure| [dB re 1e-05 Pa]"),
    ({"scale": "linear"}, [abs(v) for v in VALUES], "|pressure| [Pa]"),
    ({"reference": 1e-3, "quantity": "velocity", "unit": "m/s"},
     [20 * math.log10(abs(v) / 1e-3) for v in VALUES], "|velocity| [dB re 0.001 m/s]"),
])
def test_response_curve_plots_the_response(sweep, tmp_path, options, magnitude, label):
    path = tmp_path / "curves" / "response.png"
    figure = response_curve(sweep, (0.5, 0.5), path, **options)
    assert path.read_bytes().startswith(PNG)
    level, phase = figure.axes
    x, y = level.lines[0].get_data()
    assert np.array_equal(x, FREQUENCIES)
    assert y == pytest.approx(magnitude, rel=1e-12)
    assert phase.lines[0].get_ydata() == pytest.approx([45.0, 0.0, -90.0, 0.0], abs=1e-12)
    assert level.get_ylabel() == label
    assert phase.get_xlabel() == "frequency [Hz]"


def test_modal_bar_chart_plots_the_frequencies_in_hz(tmp_path):
    hertz = [12.5, 31.0, 77.25]
    modes = ModalResult(eigenvalues=[(2 * math.pi * f) ** 2 for f in hertz], eigenvectors=[], num_converged=3)
    path = tmp_path / "modes.png"
    figure = modal_bar_chart(modes, path, title="plate")
    assert path.read_bytes().startswith(PNG)
    bars = figure.axes[0].patches
    assert [bar.get_height() for bar in bars] == pytest.approx(hertz, rel=1e-14)
    assert [bar.get_x() + bar.get_width() / 2 for bar in bars] == pytest.approx([1, 2, 3])
    assert figure.axes[0].get_title() == "plate"


@pytest.mark.parametrize("options, error, text", [
    ({"scale": "log"}, ValueError, "scale must be 'db' or 'linear'"),
    ({"reference": 0.0}, ValueError, "reference must be a positive number"),
    ({"component": 0}, ValueError, "has none"),
])
def test_response_curve_refuses(sweep, tmp_path, options, error, text):
    with pytest.raises(error, match=text):
        response_curve(sweep, (0.5, 0.5), tmp_path / "r.png", **options)
    assert not list(tmp_path.iterdir())


def test_without_matplotlib_the_error_names_the_extra(tmp_path):
    code = (
        "import sys\n"
        "sys.modules['matplotlib'] = None  # as if the extra were not installed\n"
        "from vantle.models.run_outcome import ModalResult\n"
        "import vantle.plots\n"
        "try:\n"
        f"    vantle.plots.modal_bar_chart(ModalResult(eigenvalues=[1.0], eigenvectors=[], num_converged=1), {str(tmp_path / 'm.png')!r})\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    done = subprocess.run([sys.executable, "-"], input=code, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == ("vantle.plots draws with matplotlib, which the 'plot' extra installs: "
                                   "pip install 'vantle[plot]'")
    assert not (tmp_path / "m.png").exists()
