// The number of eigenvalues of the modal pencil below a value s, by Sylvester's law of inertia.
//
// With M positive definite, the eigenvalues of K x = lambda M x below s are as many as the
// negative eigenvalues of K - s M, and an LDL^T factorisation P (K - s M) P^T = L D L^T, a
// congruence, has as many negative ones in D (the Sturm sequence check of Lanczos codes). NGSolve's
// sparse Cholesky keeps its pivots to itself, so the count is MKL PARDISO's inertia (symmetric
// indefinite, mtype -2, with Bunch-Kaufman pivoting), through the MKL runtime that the `pardiso`
// extra installs and NGSolve's own "pardiso" inverse loads: no dependency beyond that extra. MKL
// reports no inertia for Hermitian matrices (mtype -4 leaves it zero), so a complex pencil is
// counted through its real form [[Re, -Im], [Im, Re]], which holds every eigenvalue twice.
#pragma once

#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/interop.hpp"

namespace vantle::services::mode_count {

namespace py = pybind11;

using Pardiso = void (*)(void* handle, const int* maxfct, const int* mnum, const int* mtype,
                         const int* phase, const int* n, const void* values, const int* row_starts,
                         const int* columns, int* permutation, const int* nrhs, int* iparm,
                         const int* msglvl, void* b, void* x, int* error);
using SetThreads = int (*)(int);

struct Mkl {
    Pardiso pardiso = nullptr;
    SetThreads set_threads = nullptr;  // MKL_Set_Num_Threads_Local: returns the previous count
    explicit operator bool() const { return pardiso != nullptr; }
};

// MKL's runtime library as NGSolve finds it (the `mkl` package's, else the system's), or nothing.
inline Mkl load_mkl() {
    py::object path = py::none();
    py::object metadata = py::module_::import("importlib.metadata");
    try {
        py::object dist = metadata.attr("distribution")("mkl");
        py::object files = dist.attr("files");
        if (!files.is_none())
            for (py::handle file : files) {
                py::str name = py::str(dist.attr("locate_file")(file));
                if (core::truthy(name.attr("__contains__")("mkl_rt"))) {
                    path = name;
                    break;
                }
            }
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
    }
    if (path.is_none()) path = py::module_::import("ctypes.util").attr("find_library")("mkl_rt");
    if (path.is_none()) return {};
    void* library = dlopen(path.cast<std::string>().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return {};
    Mkl mkl;
    mkl.pardiso = reinterpret_cast<Pardiso>(dlsym(library, "pardiso"));
    mkl.set_threads = reinterpret_cast<SetThreads>(dlsym(library, "MKL_Set_Num_Threads_Local"));
    return mkl;
}

struct Count {
    long below;      // eigenvalues below s
    long perturbed;  // pivots PARDISO moved off zero: s is within rounding of an eigenvalue
};

// The upper triangle of K - s M on the free DOFs in PARDISO's zero-based CSR: K's and M's values
// in that order (they share one pattern), so that each s costs one subtraction. One symbolic
// analysis serves every s; the factorisation is released with the counter.
class Counter {
public:
    Counter(const Mkl& mkl, py::handle stiffness_mat, py::handle mass_mat, py::handle free_indices,
            bool symmetric_storage, bool complex_values)
        : mkl_(mkl), copies_(complex_values ? 2 : 1) {
        py::module_ np = py::module_::import("numpy");
        auto csr = [](py::handle mat) { return mat.attr("CSR")(); };
        py::tuple stiffness = csr(stiffness_mat), mass = csr(mass_mat);
        py::object starts = np.attr("array")(stiffness[2], py::arg("dtype") = "int64");
        py::object columns = np.attr("array")(stiffness[1], py::arg("dtype") = "int64");
        py::object k = np.attr("array")(stiffness[0]), m = np.attr("array")(mass[0]);
        long all = py::len(starts) - 1;
        long free = py::len(free_indices);
        py::object renumbered = np.attr("full")(all, -1, py::arg("dtype") = "int64");
        renumbered[free_indices] = np.attr("arange")(free);
        py::object rows = renumbered[np.attr("repeat")(np.attr("arange")(all),
                                                       np.attr("diff")(starts))];
        py::object cols = renumbered[columns];
        if (symmetric_storage) std::swap(rows, cols);  // its one triangle is the lower
        py::object keep = np.attr("logical_and")(np.attr("greater_equal")(rows, 0),
                                                 np.attr("greater_equal")(cols, rows));
        rows = rows[keep];
        cols = cols[keep];
        k = k[keep];
        m = m[keep];
        bool sort = symmetric_storage;
        if (complex_values) {
            // [[Re, -Im], [Im, Re]]: above the diagonal, both real blocks' upper triangles and the
            // whole upper-right block, whose entries below its diagonal are those above it
            // mirrored (Im H is antisymmetric).
            py::object off = np.attr("greater")(cols, rows);
            py::object n = py::int_(free);
            auto stack = [&](py::object a, py::object b, py::object c, py::object d) {
                return np.attr("concatenate")(py::make_tuple(a, b, c, d));
            };
            auto real_form = [&](const py::object& v) {
                py::object re = v.attr("real"), im = v.attr("imag");
                return stack(re, re, -im, py::object(im[off]));
            };
            py::object new_rows = stack(rows, rows + n, rows, py::object(cols[off]));
            cols = stack(cols, cols + n, cols + n, py::object(rows[off]) + n);
            rows = new_rows;
            k = real_form(k);
            m = real_form(m);
            sort = true;
        }
        size_ = free * copies_;
        if (sort) {
            py::object order = np.attr("lexsort")(py::make_tuple(cols, rows));
            rows = rows[order];
            cols = cols[order];
            k = k[order];
            m = m[order];
        }
        py::object counts = np.attr("bincount")(rows, py::arg("minlength") = size_);
        starts_ = np.attr("concatenate")(
            py::make_tuple(np.attr("zeros")(1, py::arg("dtype") = "int32"),
                           np.attr("cumsum")(counts).attr("astype")("int32")));
        fits_ = size_ < INT32_MAX && py::len(cols) < INT32_MAX;  // MKL's 32-bit indices
        columns_ = cols.attr("astype")("int32");
        stiffness_ = np.attr("ascontiguousarray")(k, py::arg("dtype") = "float64");
        mass_ = np.attr("ascontiguousarray")(m, py::arg("dtype") = "float64");
        values_ = stiffness_.attr("copy")();
        auto data = [](const py::object& a) {
            return reinterpret_cast<void*>(a.attr("ctypes").attr("data").cast<std::uintptr_t>());
        };
        values_data_ = data(values_);
        starts_data_ = static_cast<const int*>(data(starts_));
        columns_data_ = static_cast<const int*>(data(columns_));
        handle_.fill(nullptr);
        iparm_.fill(0);
        iparm_[0] = 1;   // these settings, not PARDISO's defaults
        iparm_[1] = 2;   // METIS ordering
        iparm_[9] = 8;   // pivots below 1e-8 of the largest are perturbed (and counted)
        iparm_[20] = 1;  // 1x1 and 2x2 Bunch-Kaufman pivots
        iparm_[34] = 1;  // zero-based indices
    }

    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    ~Counter() {
        if (started_) call(-1);
    }

    // Call with `threads` MKL threads (the study's), NGSolve's task manager suspended around it.
    std::optional<Count> below(double s, int threads) {
        if (!fits_) return std::nullopt;
        py::module_ np = py::module_::import("numpy");
        np.attr("subtract")(stiffness_, py::float_(s) * mass_, py::arg("out") = values_);
        py::object suspended = py::module_::import("pyngcore").attr("SuspendTaskManager")();
        int previous = mkl_.set_threads != nullptr ? mkl_.set_threads(threads) : 0;
        int error = call(analysed_ ? 22 : 12);
        if (mkl_.set_threads != nullptr) mkl_.set_threads(previous);
        suspended = py::none();
        if (error != 0) return std::nullopt;
        analysed_ = true;
        return Count{iparm_[22] / copies_, iparm_[13]};
    }

private:
    int call(int phase) {
        const int one = 1, mtype = -2, n = static_cast<int>(size_), quiet = 0;
        int error = 0;
        double unused = 0.0;
        started_ = true;
        py::gil_scoped_release released;
        mkl_.pardiso(handle_.data(), &one, &one, &mtype, &phase, &n, values_data_, starts_data_,
                     columns_data_, nullptr, &one, iparm_.data(), &quiet, &unused, &unused, &error);
        return error;
    }

    Mkl mkl_;
    long copies_, size_ = 0;
    py::object starts_, columns_, stiffness_, mass_, values_;
    void* values_data_ = nullptr;
    const int *starts_data_ = nullptr, *columns_data_ = nullptr;
    std::array<void*, 64> handle_{};
    std::array<int, 64> iparm_{};
    bool fits_ = false, started_ = false, analysed_ = false;
};

}  // namespace vantle::services::mode_count
