// The support presets and shell support factories as the model desks reach them: the very
// objects of the physics' supports module, under the same names.
#include "core/interop.hpp"

namespace py = pybind11;
namespace core = vantle::core;

VANTLE_MODULE(supports, m) {
    m.doc() =
        "Support presets of plates and shells for the model desks: Support, the plate presets "
        "PLATE_CLAMPED, PLATE_SIMPLY_SUPPORTED and PLATE_HARD_SIMPLE_SUPPORT, the shell presets "
        "SHELL_CLAMPED and SHELL_PINNED, and the factories shell_symmetry_plane and "
        "shell_rigid_diaphragm (those of vantle.physics.supports).";
    core::from_import(
        m, "vantle.physics.supports",
        {"Support", "PLATE_CLAMPED", "PLATE_SIMPLY_SUPPORTED", "PLATE_HARD_SIMPLE_SUPPORT",
         "SHELL_CLAMPED", "SHELL_PINNED", "shell_symmetry_plane", "shell_rigid_diaphragm"});
}
