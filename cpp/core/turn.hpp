// vantle's NGSolve work and the host's callables, and the turn of vantle.parallel.
//
// NGSolve serves one host thread at a time, so the NGSolve work of different threads takes turns
// (vantle.parallel). A study's parallel section takes the turn; vantle's other NGSolve work
// (result fields, export, model builds, loading, geometry import) takes it with `in_turn`, which
// leaves the thread count alone. A callable of the host's that vantle calls while its thread may
// hold the turn (a progress callable, a hook) runs through `outside_turn`, so that it may wait for
// another thread's NGSolve work without waiting for good.
#pragma once

#include "core/exit.hpp"
#include "core/interop.hpp"

#include <type_traits>
#include <utility>

namespace vantle::core {

namespace detail {
inline const py::object& turn_factory() {
    return VANTLE_CACHED(import_attr("vantle.parallel", "_turn"));
}
inline const py::object& outside_turn_factory() {
    return VANTLE_CACHED(import_attr("vantle.parallel", "_outside_turn"));
}
inline const py::object& study_factory() {
    return VANTLE_CACHED(import_attr("vantle.parallel", "_study"));
}
}  // namespace detail

// `body()` in this thread's turn: it waits (other threads run, an interrupt ends the wait) until
// no other thread's NGSolve work of vantle runs, and holds the turn until it returns or throws.
template <class Body>
py::object in_turn(Body&& body) {
    check_body_result<Body>();
    Counted counted;  // before the first lookup, which may let the GIL go
    return with_context(detail::turn_factory()(), [&](py::object) { return py::object(body()); });
}

// `body()` as one study of this thread, its stretches outside sections included (an
// eigensolver's Python iterations): the interpreter's exit waits until it has stopped, at its
// next section or turn, so that it ends no thread inside it.
template <class Body>
py::object in_study(Body&& body) {
    check_body_result<Body>();
    Counted counted;
    return with_context(detail::study_factory()(), [&](py::object) { return py::object(body()); });
}

// `body()` with the turn of its thread let go, and taken back on its way out: waited for as any
// wait of vantle's (signals checked between steps, stopped once the exit began), and on an
// interrupt's way out only if it is free, else given up (cpp/parallel.cpp). A signal's exception
// or an interrupt kept during `body()` is raised at its return.
template <class Body>
py::object outside_turn(Body&& body) {
    check_body_result<Body>();
    return with_context(detail::outside_turn_factory()(),
                        [&](py::object) { return py::object(body()); });
}

}  // namespace vantle::core

namespace vantle::core {

namespace detail {
template <auto Function> struct InTurn;
template <class Result, class... Args, Result (*Function)(Args...)>
struct InTurn<Function> {
    static py::object call(Args... args) {
        return in_turn([&] {
            if constexpr (std::is_void_v<Result>) {
                Function(std::forward<Args>(args)...);
                return py::object(py::none());
            } else if constexpr (std::is_base_of_v<py::handle, Result>) {
                return py::object(Function(std::forward<Args>(args)...));
            } else {
                return py::cast(Function(std::forward<Args>(args)...));
            }
        });
    }
};
}  // namespace detail

// A module function bound to run in the turn: `m.def("value_at", core::in_turn_of<&value_at>, ...)`.
template <auto Function>
constexpr auto in_turn_of = &detail::InTurn<Function>::call;

}  // namespace vantle::core
