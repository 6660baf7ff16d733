"""Response curves and modal bar charts: the PNG is written and the plotted arrays are the
response; without matplotlib, one error naming the extra."""
import errno
import itertools
import json
import math
import stat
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
LONG_TITLE = ("Sound pressure at the listener's seat of the test duct with the absorbing outlet, swept from 10 Hz "
              "to 80 Hz in four steps, mesh refined twice near the membrane")
LONG_WORD = "loudspeakermembranenormalvelocityamplitudeatthelistener"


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
    ({"scale": "linear", "quantity": "normal velocity of the loudspeaker membrane", "unit": "m/s",
      "title": LONG_TITLE}, [abs(v) for v in VALUES], "|normal velocity of the loudspeaker membrane| [m/s]"),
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
    # broken into lines where too long, never cut
    assert level.get_ylabel().replace("\n", " ") == label
    assert figure.get_suptitle().replace("\n", " ") == options.get("title", "response at (0.5, 0.5)")
    assert phase.get_xlabel() == "frequency [Hz]"


def constant_sweep(values, frequencies):
    """A sweep whose solution is the constant values[i] at frequencies[i]."""
    mesh = ngs.Mesh(OCCGeometry(Rectangle(1, 1).Face(), dim=2).GenerateMesh(maxh=0.5))
    space = ngs.H1(mesh, order=1, complex=True)
    results = []
    for value in values:
        gf = ngs.GridFunction(space)
        gf.Set(value)
        results.append(StaticResult(gridfunction=gf, residual_norm=0.0))
    return FrequencySweepResult(frequencies=list(frequencies), results=results)


NAN = math.nan


@pytest.mark.parametrize("degrees, drawn", [
    ([170, -170, -150, -100], [170, NAN, -170, -150, -100]),         # +180 to -180: broken there
    ([-170, 170, 100, 10], [-170, NAN, 170, 100, 10]),               # and back
    ([100, -170, 170, -100], [100, NAN, -170, NAN, 170, NAN, -100]), # a jump of 270 is a wrap too
    ([45, 0, -90, 0], [45, 0, -90, 0]),                              # no wrap: one line
    ([90, -89, 0, 45], [90, -89, 0, 45]),                            # steep, but less than 180
])
def test_the_phase_is_broken_where_it_wraps_and_the_axis_spans_the_sweep(tmp_path, degrees, drawn):
    frequencies = [50.0, 60.0, 70.0, 80.0]
    sweep = constant_sweep([complex(math.cos(math.radians(d)), math.sin(math.radians(d))) for d in degrees],
                           frequencies)
    figure = response_curve(sweep, (0.5, 0.5), tmp_path / "response.png")
    level, phase = figure.axes
    x, y = phase.lines[0].get_data()
    assert np.array_equal(np.isnan(y), np.isnan(drawn)) and np.array_equal(np.isnan(x), np.isnan(drawn))
    assert y[~np.isnan(y)] == pytest.approx(degrees, abs=1e-9)
    assert list(x[~np.isnan(x)]) == frequencies
    # The level is one line, and both panels span the sweep, from its first frequency to its last.
    assert list(level.lines[0].get_xdata()) == frequencies
    assert level.get_xlim() == phase.get_xlim() == (50.0, 80.0)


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


def drawn_texts(figure):
    """text -> its extent in the drawn figure, for every text drawn: titles, axis labels, the tick
    labels inside the view and bar labels."""
    renderer = figure.canvas.get_renderer()
    figure.draw(renderer)
    texts = [figure._suptitle] if figure._suptitle is not None else []
    for ax in figure.axes:
        texts += [ax.title, ax.xaxis.label, ax.yaxis.label, *ax.texts]
        for axis, along in ((ax.xaxis, 0), (ax.yaxis, 1)):
            low, high = sorted(axis.get_view_interval())
            texts += [t for t in axis.get_ticklabels() if low <= t.get_position()[along] <= high]
    return {t: t.get_window_extent(renderer) for t in texts if t.get_visible() and t.get_text().strip()}


def velocity_curve(quantity, title=None):
    return lambda sweep, path: response_curve(sweep, (0.5, 0.5), path, quantity=quantity, unit="m/s",
                                              reference=5e-8, title=title)


def modal_chart(title=None):
    return lambda sweep, path: modal_bar_chart(ModalResult(
        eigenvalues=[(2 * math.pi * f) ** 2 for f in np.geomspace(1.5, 12345.678, 12)], eigenvectors=[],
        num_converged=12), path, title=title)


CHARTS = {
    "level": lambda sweep, path: response_curve(sweep, (0.5, 0.5), path),
    "level re 1e-5": lambda sweep, path: response_curve(sweep, (0.5, 0.5), path, reference=1e-5),
    "linear": lambda sweep, path: response_curve(sweep, (0.5, 0.5), path, scale="linear"),
    "velocity": velocity_curve("normal velocity", title="piston"),
    # what a user writes: broken at its spaces to the room there is, a word too long for it drawn smaller
    "long title": lambda sweep, path: response_curve(sweep, (0.5, 0.5), path, title=LONG_TITLE),
    "long quantity": velocity_curve("normal velocity of the loudspeaker membrane"),
    "long words": velocity_curve(LONG_WORD, title=LONG_WORD * 2),
    "mathematics": velocity_curve("velocity $v_n = i \\omega \\, u_n$ of the membrane at its centre"),
    "title of many lines": velocity_curve("membrane", title="\n".join(["line"] * 60)),
    "very long quantity": velocity_curve(" ".join(["normal velocity of the membrane"] * 20),
                                         title=" ".join([LONG_TITLE] * 4)),
    "modes": modal_chart(),
    "modes, long title": modal_chart(LONG_TITLE),
    "modes, long word": modal_chart(LONG_WORD * 2),
}


@pytest.mark.filterwarnings("error")  # not even the layout's warning about texts too large
@pytest.mark.parametrize("chart", CHARTS)
def test_every_text_of_a_chart_fits_inside_the_figure_and_none_overlap(sweep, tmp_path, chart):
    figure = CHARTS[chart](sweep, tmp_path / "chart.png")
    boxes = drawn_texts(figure)
    inside = figure.bbox
    assert [t.get_text() for t, box in boxes.items()
            if box.x0 < inside.x0 or box.y0 < inside.y0 or box.x1 > inside.x1 or box.y1 > inside.y1] == []
    assert [(a.get_text(), b.get_text()) for (a, x), (b, y) in itertools.combinations(boxes.items(), 2)
            if x.overlaps(y)] == []


def test_a_label_is_not_broken_inside_its_mathematics(sweep, tmp_path):
    figure = CHARTS["mathematics"](sweep, tmp_path / "chart.png")
    lines = figure.axes[0].get_ylabel().split("\n")
    assert len(lines) > 2 and [line for line in lines if line.count("$") % 2] == []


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


# ---------------------------------------------------------------------------------------------
# What stands at the path

WRITERS = ("modal_bar_chart", "response_curve")


@pytest.fixture(scope="module")
def special_paths(tmp_path_factory, make_special_path, run_child):
    """writer -> kind -> (folder, path, error text or None): each writer run on each special path
    in a child process (opening a FIFO would block)."""
    cases = {}
    for writer in WRITERS:
        for kind in ("fifo", "socket", "device", "folder", "link to fifo", "dangling link", "link to file"):
            folder = tmp_path_factory.mktemp("special")
            cases[writer, kind] = (folder, make_special_path(folder, kind))
    made = {key: case for key, case in cases.items() if case[1] is not None}
    code = f"""
import json
import ngsolve as ngs
from netgen.occ import OCCGeometry, Rectangle
from vantle.models.run_outcome import FrequencySweepResult, ModalResult, StaticResult
from vantle.plots import modal_bar_chart, response_curve

mesh = ngs.Mesh(OCCGeometry(Rectangle(1, 1).Face(), dim=2).GenerateMesh(maxh=0.5))
gf = ngs.GridFunction(ngs.H1(mesh, order=1, complex=True))
gf.Set(1.0)
sweep = FrequencySweepResult(frequencies=[10.0], results=[StaticResult(gridfunction=gf, residual_norm=0.0)])
modes = ModalResult(eigenvalues=[1.0e4], eigenvectors=[], num_converged=1)
draw = {{"modal_bar_chart": lambda path: modal_bar_chart(modes, path),
         "response_curve": lambda path: response_curve(sweep, (0.5, 0.5), path)}}
outcome = []
for writer, path in {[(writer, str(path)) for (writer, _), (_, path) in made.items()]!r}:
    try:
        draw[writer](path)
        outcome.append(None)
    except Exception as error:
        outcome.append(f"{{type(error).__name__}}: {{error}}")
print(json.dumps(outcome))
"""
    outcome = json.loads(run_child(code, timeout=180))
    outcome = dict(zip(made, outcome))
    return {key: (*case, outcome.get(key)) for key, case in cases.items()}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("kind, is_kind", [
    ("fifo", stat.S_ISFIFO), ("socket", stat.S_ISSOCK), ("device", stat.S_ISCHR), ("folder", stat.S_ISDIR),
    ("link to fifo", stat.S_ISFIFO),
])
def test_a_path_that_is_not_a_regular_file_is_refused_and_left_alone(special_paths, writer, kind, is_kind):
    folder, path, error = special_paths[writer, kind]
    if path is None:
        pytest.skip(f"no {kind} can be made here")
    assert error == f"OSError: {path} is not a regular file: a chart is saved to a regular file or a new one"
    assert is_kind(path.stat().st_mode)
    assert path.is_symlink() == (kind == "link to fifo")
    assert [p.name for p in folder.iterdir() if p.name not in ("fifo", path.name)] == []  # no temporary left


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("kind", ["dangling link", "link to file"])
def test_a_link_is_followed_and_its_target_written(special_paths, writer, kind):
    folder, path, error = special_paths[writer, kind]
    assert error is None
    assert path.is_symlink() and path.readlink() == folder / "target"
    assert (folder / "target").read_bytes().startswith(PNG)
    assert sorted(p.name for p in folder.iterdir()) == sorted([path.name, "target"])


def test_a_dangling_link_into_missing_folders_gets_its_target_and_folders(tmp_path):
    target = tmp_path / "charts" / "plate" / "modes.png"
    (tmp_path / "modes.png").symlink_to(target)
    modes = ModalResult(eigenvalues=[1.0e4], eigenvectors=[], num_converged=1)
    modal_bar_chart(modes, tmp_path / "modes.png")
    assert target.read_bytes().startswith(PNG) and (tmp_path / "modes.png").is_symlink()
    assert [p.name for p in target.parent.iterdir()] == ["modes.png"]  # no temporary left


def test_a_link_loop_is_refused_with_the_systems_reason(tmp_path):
    (tmp_path / "a.png").symlink_to(tmp_path / "b.png")
    (tmp_path / "b.png").symlink_to(tmp_path / "a.png")
    modes = ModalResult(eigenvalues=[1.0e4], eigenvectors=[], num_converged=1)
    with pytest.raises(OSError) as raised:
        modal_bar_chart(modes, tmp_path / "a.png")
    assert raised.value.errno == errno.ELOOP
    assert sorted(p.name for p in tmp_path.iterdir() if p.is_symlink()) == ["a.png", "b.png"]
    assert len(list(tmp_path.iterdir())) == 2
