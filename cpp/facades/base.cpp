// The base of the model desks: what every model has (name, dimension, meshing settings, boundary
// conditions) and the build of a SimDeck from the two hooks each desk supplies.
#include "core/exit.hpp"
#include "core/python_init.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// The Python objects `build()` needs, looked up once when the module loads rather than on every
// build.
struct State {
    py::object SimDeck, GridSpec, deepcopy;
};
State& state() {
    return core::module_state<State>();
}

// Each instance gets its own new empty `edge_laws` list, so conditions added to one desk never
// appear on another.
void init(py::object self, py::object name, py::object dimension, py::object grid_spec) {
    self.attr("name") = name;
    self.attr("dimension") = dimension;
    self.attr("grid_spec") = grid_spec;
    self.attr("edge_laws") = py::list();
}

// Both base hooks end here, so a desk that overrides neither fails only when `build()` calls them,
// e.g. "<Class> does not define _formulation", naming the runtime subclass.
[[noreturn]] void missing_hook(py::object self, const char* hook) {
    py::str cls = py::type::of(self).attr("__qualname__");
    core::raise(PyExc_NotImplementedError, cls + py::str(" does not define ") + py::str(hook));
}

// The model owns copies of the meshing settings and of the conditions, so that two builds give
// two independent models and editing one changes neither the other nor the desk.
py::object build(py::object self) {
    auto& s = state();
    py::object grid_spec = self.attr("grid_spec");
    py::dict kwargs;
    kwargs["name"] = self.attr("name");
    kwargs["dimension"] = self.attr("dimension");
    // The hooks run at build time, so they see the desk's fields as they are now; if either
    // raises, no SimDeck is made.
    kwargs["formulation"] = self.attr("_formulation")();
    kwargs["function_space"] = self.attr("_function_space")();
    // With no meshing settings, each build gets its own fresh `GridSpec()`, so two models never
    // share one.
    kwargs["grid_spec"] = grid_spec.is_none() ? s.GridSpec() : s.deepcopy(grid_spec);
    // `edge_laws` is first turned into a list, so any iterable assigned to it keeps its order, and
    // then deep-copied so the model's conditions are independent of the desk's.
    kwargs["edge_laws"] = s.deepcopy(py::list(self.attr("edge_laws")));
    return s.SimDeck(**kwargs);
}

}  // namespace

VANTLE_MODULE(base, m) {
    m.doc() = "The base builder of the model desks.";
    // The state is filled here before the class exists, so no `build()` call can see it empty.
    auto& s = state();
    py::object FemDimension = core::import_attr("vantle.enums", "FemDimension");
    s.GridSpec = core::import_attr("vantle.models.grid_spec", "GridSpec");
    s.SimDeck = core::import_attr("vantle.models.sim_deck", "SimDeck");
    s.deepcopy = core::import_attr("copy", "deepcopy");

    py::object cls =
        core::Class(m, "PhysicsModelBuilder",
                    "Base of the model desks: the model's name, dimension, meshing settings and "
                    "boundary conditions (`edge_laws`), and `build()`, which makes a SimDeck "
                    "with the formulation and the function space of the desk's two hooks.")
            .attr("__init__", py::none())  // declared first, set below
            .method("_function_space",
                    [](py::object self) -> py::object { missing_hook(self, "_function_space"); },
                    py::doc("The model's BasisSpec, from the desk's fields as they are now."))
            .method("_formulation",
                    [](py::object self) -> py::object { missing_hook(self, "_formulation"); },
                    py::doc("The model's PhysicsRecipe, from the desk's fields as they are now."))
            .method("build", &build, core::counted(),
                    py::doc("A new SimDeck: the desk's name and dimension, a copy of its meshing "
                            "settings (GridSpec() when it has none), the hooks' formulation and "
                            "function space, and copies of its conditions in the order they "
                            "were added."))
            .build();
    // This replaces the placeholder `__init__` with `init`: keyword-only arguments defaulting to
    // 'FEM Model', `FemDimension.DIM_3D` and None, plus a signature text for introspection.
    core::set_python_init(
        cls,
        py::cpp_function(&init, py::name("PhysicsModelBuilder"), py::arg("self"), py::kw_only(),
                         py::arg("name") = "FEM Model",
                         py::arg("dimension") = FemDimension.attr("DIM_3D"),
                         py::arg("grid_spec") = py::none()),
        "Keyword arguments only: the model's name, its FemDimension and its GridSpec (None: "
        "GridSpec() when the model is built). The condition list `edge_laws` starts empty.",
        "(self, *, name='FEM Model', dimension=vantle.enums.FemDimension.DIM_3D, "
        "grid_spec=None)");
}
