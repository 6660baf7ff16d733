// The undo service: one linear history of commands shared by every component that records on it.
//
// A command is recorded after its change has been made (push does not apply it); undo applies the
// command's `before` state and redo its `after` state through the command's own apply operation,
// so one history orders the changes of several managers. The history is a list with a cursor:
// the entries below it can be undone, those above it redone.
//
// The stack is changed completely before any listener hears of it, so a listener that raises
// never loses an entry or leaves the stack half changed. An apply operation that raises leaves
// the stack as it was, so the same command can be tried again, unless its error is marked with
// `mark_state_applied`: then the state is in place (only a notification of the recording
// component failed), the cursor moves as after a success, and the error goes on to the caller.
//
// The state lives in ordinary Python attributes: listeners usually hold their manager, which
// holds the stack, and the garbage collector must see that cycle.
#include <algorithm>
#include <optional>

#include "core/pause.hpp"
#include "core/python_init.hpp"

namespace py = pybind11;
namespace core = vantle::core;

namespace {

// ---------------------------------------------------------------------------------------------
// State: `_history` (list of commands), `_cursor` (how many of them are done), `_listeners`.

py::list history(py::handle self) { return self.attr("_history"); }
py::ssize_t cursor(py::handle self) { return self.attr("_cursor").cast<py::ssize_t>(); }
void set_cursor(py::handle self, py::ssize_t value) { py::setattr(self, "_cursor", py::int_(value)); }

bool can_undo(py::object self) { return cursor(self) > 0; }
bool can_redo(py::object self) { return cursor(self) < static_cast<py::ssize_t>(py::len(history(self))); }

// Calls every listener with (can_undo, can_redo), also after one of them raised, so that one
// host's failing hook does not leave another's view stale; the first exception then goes on.
// Interrupts and exit requests stop at once.
void notify(py::handle self) {
    py::object args = py::make_tuple(can_undo(py::reinterpret_borrow<py::object>(self)),
                                     can_redo(py::reinterpret_borrow<py::object>(self)));
    // A listener added while the others run is heard from the next change on.
    py::list listeners = core::builtin("list")(self.attr("_listeners"));
    std::optional<py::error_already_set> first;
    for (py::handle listener : listeners) {
        try {
            listener(*args);
        } catch (py::error_already_set& err) {
            if (!core::is_exception(err)) throw;
            if (!first) first = std::move(err);
        }
    }
    if (first) throw *first;
}

// ---------------------------------------------------------------------------------------------
// Operations

void init(py::object self) {
    py::setattr(self, "_history", py::list());
    py::setattr(self, "_cursor", py::int_(0));
    py::setattr(self, "_listeners", py::list());
}

// Refused at once: a listener that cannot be called would fail every later change instead.
void add_listener(py::object self, py::object callback) {
    if (!PyCallable_Check(callback.ptr()))
        throw py::type_error("listener must be callable, got " +
                             py::repr(callback).cast<std::string>());
    self.attr("_listeners").attr("append")(callback);
}

// Records a command whose change has already been made; what could be redone is dropped.
void push(py::object self, py::object command) {
    py::list entries = history(self);
    py::ssize_t done = cursor(self);
    entries.attr("__delitem__")(py::slice(done, py::len(entries), 1));
    entries.append(command);
    set_cursor(self, done + 1);
    notify(self);
}

constexpr const char* kAppliedMark = "_vantle_state_applied";

// An error object that takes no attributes stays unmarked: the history then stays for a retry.
py::object mark_state_applied(py::object error) {
    if (PyObject_SetAttrString(error.ptr(), kAppliedMark, Py_True) != 0) core::clear_error();
    return error;
}

bool state_applied(const py::error_already_set& err) {
    return core::is_exception(err) &&
           core::truthy(core::builtin("getattr")(err.value(), kAppliedMark, false));
}

// Applies one side of a command; the cursor moves once the state is in place. An error marked as
// raised after that (a hook of the apply operation) moves the cursor too, and reaches the caller
// before any listener's error.
void apply(py::handle self, py::handle command, bool is_undo, py::ssize_t new_cursor) {
    try {
        command.attr("apply")(command.attr(is_undo ? "before" : "after"), is_undo);
    } catch (py::error_already_set& err) {
        if (!state_applied(err)) throw;
        set_cursor(self, new_cursor);
        try {
            notify(self);
        } catch (py::error_already_set& later) {
            if (!core::is_exception(later)) throw;
        }
        throw;
    }
    set_cursor(self, new_cursor);
    notify(self);
}

bool undo(py::object self) {
    py::ssize_t done = cursor(self);
    if (done == 0) return false;
    apply(self, history(self)[done - 1], true, done - 1);
    return true;
}

bool redo(py::object self) {
    py::ssize_t done = cursor(self);
    if (!can_redo(self)) return false;
    apply(self, history(self)[done], false, done + 1);
    return true;
}

void clear(py::object self) {
    if (py::len(history(self)) == 0) return;
    history(self).attr("clear")();
    set_cursor(self, 0);
    notify(self);
}

py::ssize_t depth(py::object self) { return cursor(self); }

// Drops every entry above the checkpoint, done or undone; nothing is applied.
void trim_to(py::object self, py::object depth_arg) {
    py::object depth = core::import_attr("operator", "index")(depth_arg);
    std::string shown = py::repr(depth_arg).cast<std::string>();
    if (depth < py::int_(0)) throw py::value_error("depth must be >= 0, got " + shown);
    // No history can hold more entries than a list can.
    if (depth > core::import_attr("sys", "maxsize"))
        throw py::value_error("depth must be <= sys.maxsize, got " + shown);
    py::ssize_t keep = depth.cast<py::ssize_t>();
    py::list entries = history(self);
    if (keep >= static_cast<py::ssize_t>(py::len(entries))) return;
    entries.attr("__delitem__")(py::slice(keep, py::len(entries), 1));
    set_cursor(self, std::min(cursor(self), keep));
    notify(self);
}

}  // namespace

VANTLE_MODULE(history_stack, m) {
    m.doc() = "Undo service: a shared history of undoable commands with change listeners.";

    m.def("mark_state_applied", &mark_state_applied, py::arg("error"),
          "Marks an error that an apply operation raises after its state is in place (a "
          "notification of its own failed), so that undo and redo move the history as after a "
          "success before the error reaches the caller; returns the error.");

    core::Record(m, "UndoCommand",
                 "One recorded change: its description, the states before and after it, and "
                 "apply(state, is_undo), the operation of the recording component that puts a "
                 "state in place. Undo applies `before` with is_undo True, redo applies `after` "
                 "with is_undo False.")
        .frozen()
        .field_required("description", core::builtin("str"))
        .field_required("before")
        .field_required("after")
        .field_required("apply")
        .build();

    py::object cls = core::Class(m, "HistoryStack",
                "A linear undo history that several components may share. Listeners are called "
                "with (can_undo, can_redo) after every change of the history.")
        .attr("__init__", py::none())  // declared first, set below
        .method("add_listener", &add_listener, py::arg("callback"),
                py::doc("Calls callback(can_undo, can_redo) after every later change of the "
                        "history, for as long as this stack lives."))
        .method("push", &push, py::arg("command"),
                py::doc("Records a command whose change has already been made (it is not applied) "
                        "and drops whatever could have been redone."))
        .method("undo", &undo,
                py::doc("Applies the before state of the latest done command; False when there is "
                        "nothing to undo. If applying raises, the history stays as it was, unless "
                        "the error is marked with mark_state_applied."))
        .method("redo", &redo,
                py::doc("Applies the after state of the latest undone command; False when there "
                        "is nothing to redo. If applying raises, the history stays as it was, "
                        "unless the error is marked with mark_state_applied."))
        .method("clear", &clear, py::doc("Discards every undo and redo entry."))
        .method("depth", &depth,
                py::doc("The number of commands that can be undone: a checkpoint for trim_to."))
        .method("trim_to", &trim_to, py::arg("depth"),
                py::doc("Discards, without applying them, the entries above the checkpoint "
                        "`depth` (an earlier result of depth()), done or undone."))
        .property("can_undo", &can_undo, "True when there is a command to undo.")
        .property("can_redo", &can_redo, "True when there is an undone command to redo.")
        .build();
    core::set_python_init(cls, py::cpp_function(&init, py::name("HistoryStack"), py::arg("self")),
                          "An empty history without listeners.");
}
