// Response curves and modal bar charts saved as PNG, drawn with matplotlib (the `plot` extra).
//
// matplotlib is imported when a chart is drawn, not when the module loads, so the module loads
// without the extra and a chart asked for without it names the extra to install. Figures are
// drawn on their own Agg canvas, never through pyplot: no window, no global figure registry, and
// the caller's backend stays as it was.
#include <cmath>
#include <string>
#include <vector>

#include "core/interop.hpp"
#include "core/paths.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// The axis of a sweep's sound pressure level, named as the exported field is.
constexpr const char* kSweepLevelLabel =
    "sound pressure level (RMS of amplitude) [dB re 20 \u00b5Pa]";

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

const py::object& np() { return VANTLE_CACHED(py::object(py::module_::import("numpy"))); }

// A new figure on an Agg canvas; ImportError naming the extra when matplotlib is missing.
py::object new_figure(py::object size) {
    py::object figure_module, agg_module;
    try {
        figure_module = py::module_::import("matplotlib.figure");
        agg_module = py::module_::import("matplotlib.backends.backend_agg");
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ImportError)) throw;
        py::raise_from(err, PyExc_ImportError,
                       "vantle.plots draws with matplotlib, which the 'plot' extra installs: "
                       "pip install 'vantle[plot]'");
        throw py::error_already_set();
    }
    py::object figure = figure_module.attr("Figure")(py::arg("figsize") = size,
                                                     py::arg("layout") = "constrained");
    agg_module.attr("FigureCanvasAgg")(figure);
    return figure;
}

// PNG through a temporary file in the same folder, so a failed save leaves no broken image. A
// link is followed and its target replaced; a FIFO, a socket, a device or a folder at the path
// is refused, not replaced.
void save_png(py::handle figure, py::object path) {
    path = core::replacement_target(path, "a chart is saved to a regular file or a new one");
    // The folders of what is written, a link's target included, are made as needed.
    path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object temporary =
        path.attr("with_name")(py::str(".") + path.attr("name") + py::str(".part"));
    try {
        figure.attr("savefig")(temporary, py::arg("format") = "png", py::arg("dpi") = 150);
        core::global("os").attr("replace")(temporary, path);
    } catch (...) {
        temporary.attr("unlink")(py::arg("missing_ok") = true);
        throw;
    }
}

// A flat level (a matched duct) is drawn as flat: the axis spans at least 2 dB, where matplotlib
// would stretch round-off over the whole height.
void keep_level_span(py::handle ax, py::handle level) {
    const py::object& numpy = np();
    py::object finite = level[numpy.attr("isfinite")(level)];
    if (py::len(finite) == 0) return;
    double low = numpy.attr("min")(finite).cast<double>();
    double high = numpy.attr("max")(finite).cast<double>();
    if (high - low >= 2.0) return;
    double middle = 0.5 * (low + high);
    ax.attr("set_ylim")(middle - 1.0, middle + 1.0);
}

// A label's ways of being written, from one line to one line per part: it breaks before its
// parenthesised and bracketed parts ("sound pressure level", "(RMS of amplitude)", "[dB re 20
// µPa]"), first before the last one only, then before each.
std::vector<std::string> label_layouts(const std::string& label) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 1; i < label.size(); ++i)
        if (label[i - 1] == ' ' && (label[i] == '(' || label[i] == '[')) {
            parts.push_back(label.substr(start, i - 1 - start));
            start = i;
        }
    parts.push_back(label.substr(start));
    std::vector<std::string> layouts{label};
    if (parts.size() < 2) return layouts;
    std::string head = parts[0], each = parts[0];
    for (size_t i = 1; i + 1 < parts.size(); ++i) head += " " + parts[i], each += "\n" + parts[i];
    layouts.push_back(head + "\n" + parts.back());
    if (parts.size() > 2) layouts.push_back(each + "\n" + parts.back());
    return layouts;
}

// The y labels of stacked panels, each broken into lines until it is no taller than its panel:
// a longer one reaches past the figure or into the next panel's label.
void fit_ylabels(py::handle figure, const std::vector<py::object>& axes) {
    std::vector<std::vector<std::string>> layouts;
    for (const py::object& ax : axes)
        layouts.push_back(label_layouts(text(ax.attr("get_ylabel")())));
    std::vector<size_t> used(axes.size(), 0);
    for (;;) {
        figure.attr("draw_without_rendering")();
        bool changed = false;
        for (size_t i = 0; i < axes.size(); ++i) {
            py::object label = axes[i].attr("yaxis").attr("label").attr("get_window_extent")();
            py::object panel = axes[i].attr("get_window_extent")();
            bool fits = label.attr("y0").cast<double>() >= panel.attr("y0").cast<double>() &&
                        label.attr("y1").cast<double>() <= panel.attr("y1").cast<double>();
            if (fits || used[i] + 1 == layouts[i].size()) continue;
            axes[i].attr("set_ylabel")(layouts[i][++used[i]]);
            changed = true;
        }
        if (!changed) return;
    }
}

py::object response_curve(py::object sweep, py::object point, py::object path, py::object mesh,
                          py::object component, py::object scale, double reference,
                          py::object quantity, py::object unit, py::object title) {
    std::string mode = text(scale);
    if (mode != "db" && mode != "linear")
        throw py::value_error("scale must be 'db' or 'linear', got " + text(py::repr(scale)));
    if (!(reference > 0.0) || !std::isfinite(reference))
        throw py::value_error("reference must be a positive number, got " +
                              std::to_string(reference));
    const py::object& numpy = np();
    py::object values = core::global("response_at")(sweep, point, mesh, component);
    if (values.attr("ndim").cast<int>() != 1)
        throw py::value_error(
            "the response at this point is a vector or tensor; plot a scalar field (pass "
            "component= for one component of a product space)");
    py::object frequencies = numpy.attr("asarray")(sweep.attr("frequencies"), "float64");
    py::object magnitude = numpy.attr("abs")(values);
    py::object phase = numpy.attr("degrees")(numpy.attr("angle")(values));

    py::object figure = new_figure(py::make_tuple(7.0, 5.0));
    auto axes = core::unpack(figure.attr("subplots")(2, 1, py::arg("sharex") = true), 2);
    std::string what = text(quantity), units = text(unit);
    py::object level = magnitude;
    std::string label = "|" + what + "| [" + units + "]";
    // A sweep's pressure is a complex amplitude: its sound pressure level is that of its RMS,
    // |p| / sqrt(2), as the export writes it. Any other level is 20 log10(|v| / reference).
    bool spl = units == "Pa" && std::abs(reference - 20e-6) < 1e-18;
    if (mode == "db" && spl) {
        level = core::global("sound_pressure_level")(magnitude, py::arg("peak") = true);
        label = kSweepLevelLabel;
    } else if (mode == "db") {
        py::dict ignore;
        ignore["divide"] = "ignore";
        level = core::with_context(numpy.attr("errstate")(**ignore), [&](py::object) {
            return py::object(py::float_(20.0) *
                              numpy.attr("log10")(magnitude / py::float_(reference)));
        });
        label = "|" + what + "| [dB re " + text(py::str("{:g}").attr("format")(reference)) + " " +
                units + "]";
    }
    py::object marker = py::len(frequencies) <= 60 ? py::object(py::str("o")) : py::none();
    axes[0].attr("plot")(frequencies, level, py::arg("marker") = marker);
    axes[0].attr("set_ylabel")(label);
    axes[0].attr("ticklabel_format")(py::arg("axis") = "y", py::arg("useOffset") = false);
    if (mode == "db") keep_level_span(axes[0], level);
    axes[1].attr("plot")(frequencies, phase, py::arg("marker") = marker);
    axes[1].attr("set_ylabel")(what + " phase [deg]");
    axes[1].attr("set_ylim")(-180.0, 180.0);
    axes[1].attr("set_yticks")(py::make_tuple(-180, -90, 0, 90, 180));
    axes[1].attr("set_xlabel")("frequency [Hz]");
    for (auto& ax : axes) ax.attr("grid")(true);
    figure.attr("suptitle")(title.is_none() ? py::str("response at " + text(py::repr(point)))
                                            : py::str(title));
    fit_ylabels(figure, axes);
    save_png(figure, path);
    return figure;
}

py::object modal_bar_chart(py::object result, py::object path, py::object title) {
    py::list frequencies = core::global("natural_frequencies_hz")(result);
    py::list modes;
    for (size_t i = 1; i <= frequencies.size(); ++i) modes.append(i);
    py::object figure = new_figure(py::make_tuple(7.0, 4.0));
    py::object ax = figure.attr("subplots")();
    py::object bars = ax.attr("bar")(modes, frequencies);
    ax.attr("bar_label")(bars, py::arg("fmt") = "%.4g");
    ax.attr("set_xticks")(modes);
    ax.attr("set_xlabel")("mode");
    ax.attr("set_ylabel")("natural frequency [Hz]");
    ax.attr("set_title")(title.is_none() ? py::str("natural frequencies") : py::str(title));
    save_png(figure, path);
    return figure;
}

}  // namespace

VANTLE_MODULE(plots, m) {
    m.doc() =
        "Response curves and modal bar charts saved as PNG (needs the 'plot' extra: "
        "pip install 'vantle[plot]').";
    m.attr("os") = py::module_::import("os");
    m.attr("Path") = core::import_attr("pathlib", "Path");
    core::from_import(m, "vantle.quantities",
                      {"REFERENCE_PRESSURE", "natural_frequencies_hz", "response_at",
                       "sound_pressure_level"});

    m.def("response_curve", &response_curve, py::arg("sweep"), py::arg("point"), py::arg("path"),
          py::arg("mesh") = py::none(), py::arg("component") = py::none(),
          py::arg("scale") = "db", py::arg("reference") = 20e-6, py::arg("quantity") = "pressure",
          py::arg("unit") = "Pa", py::arg("title") = py::none(),
          "Plots the response of a frequency sweep at a point, its magnitude (scale 'db' with "
          "the default reference 20e-6 and unit 'Pa': the sound pressure level of the "
          "amplitude's RMS, 20 log10(|p| / sqrt(2) / 20 uPa), as the export writes it; scale "
          "'db' otherwise: 20 log10(|v| / reference); 'linear': |v| in `unit`) over its phase "
          "in degrees, against the frequency in Hz, and "
          "saves it as a PNG at `path`. Returns the matplotlib Figure, whose lines hold the "
          "plotted arrays. `component` picks a component of a product space's solution.");
    m.def("modal_bar_chart", &modal_bar_chart, py::arg("result"), py::arg("path"),
          py::arg("title") = py::none(),
          "Plots the natural frequencies in Hz of a modal result as a bar per mode and saves it "
          "as a PNG at `path`. Returns the matplotlib Figure.");
}
