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

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "core/interop.hpp"

namespace vantle::services::mode_finder::inertia {

namespace py = pybind11;

template <typename T>
using Buffer = py::array_t<T, py::array::c_style | py::array::forcecast>;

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
    // The backward error of the scaled factorisation, ||E|| of D (K - s M) D + E: an eigenvalue
    // with vector x may be counted on the wrong side of s when it lies within
    // error * x^H D^-2 x / x^H M x of it. Infinite where the solve that measures it failed.
    double error = INFINITY;
};

// The upper triangle of K - s M on the free DOFs in PARDISO's zero-based CSR, K's and M's values
// apart (they share one pattern), so that each s costs one subtraction. One symbolic analysis
// serves every s; the factorisation is released with the counter. Counts already taken answer
// again without a factorisation: at the same s, or between two points with equal counts
// (the count grows with s), neither perturbed.
class Counter {
public:
    Counter(const Mkl& mkl, py::handle stiffness_mat, py::handle mass_mat, py::handle free_mask,
            bool symmetric_storage, bool complex_values)
        : mkl_(mkl), copies_(complex_values ? 2 : 1) {
        py::tuple stiffness = stiffness_mat.attr("CSR")(), mass = mass_mat.attr("CSR")();
        auto starts = buffer<int64_t>(stiffness[2]), columns = buffer<int64_t>(stiffness[1]);
        auto mask = buffer<bool>(free_mask);
        long rows = starts.size() - 1;
        std::vector<int64_t> renumbered(rows, -1);
        long free = 0;
        for (long i = 0; i < rows; ++i)
            if (mask.data()[i]) renumbered[i] = free++;
        if (complex_values) {
            using Complex = std::complex<double>;
            real_form(upper_triangle(starts, columns, buffer<Complex>(stiffness[0]),
                                     buffer<Complex>(mass[0]), renumbered, free,
                                     symmetric_storage),
                      free);
        } else {
            Upper<double> upper = upper_triangle(starts, columns, buffer<double>(stiffness[0]),
                                                 buffer<double>(mass[0]), renumbered, free,
                                                 symmetric_storage);
            starts_ = std::move(upper.starts);
            columns_ = std::move(upper.columns);
            stiffness_ = std::move(upper.stiffness);
            mass_ = std::move(upper.mass);
            size_ = free;
        }
        fits_ = size_ < INT32_MAX && columns_.size() < static_cast<size_t>(INT32_MAX);
        values_.assign(stiffness_.size(), 0.0);
        stiffness_rows_.assign(size_, 0.0);
        mass_rows_.assign(size_, 0.0);
        for (long r = 0; r < size_; ++r)
            for (int at = starts_[r]; at < starts_[r + 1]; ++at) {
                long c = columns_[at];
                double k = std::fabs(stiffness_[at]), m = std::fabs(mass_[at]);
                stiffness_rows_[r] = std::max(stiffness_rows_[r], k);
                stiffness_rows_[c] = std::max(stiffness_rows_[c], k);
                mass_rows_[r] = std::max(mass_rows_[r], m);
                mass_rows_[c] = std::max(mass_rows_[c], m);
            }
        iparm_.fill(0);
        iparm_[0] = 1;   // these settings, not PARDISO's defaults
        iparm_[1] = 0;   // minimum degree ordering: for one factorisation, quicker than METIS
        iparm_[9] = 12;  // pivots below 1e-12 of the largest are perturbed (and counted)
        iparm_[20] = 1;  // 1x1 and 2x2 Bunch-Kaufman pivots
        iparm_[34] = 1;  // zero-based indices
    }

    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    ~Counter() {
        if (started_) call(-1);
    }

    long factorisations() const { return factorisations_; }

    // Per free unknown, the largest |K| and |M| entry of its row: D^-2 at s is at most their
    // sum weighted by 1 and |s| (the real form's two halves share them).
    std::pair<std::vector<double>, std::vector<double>> rows() const {
        long n = size_ / copies_;
        return {std::vector<double>(stiffness_rows_.begin(), stiffness_rows_.begin() + n),
                std::vector<double>(mass_rows_.begin(), mass_rows_.begin() + n)};
    }

    // Call with `threads` MKL threads (the study's), NGSolve's task manager suspended around it.
    std::optional<Count> below(double s, int threads) {
        if (!fits_) return std::nullopt;
        if (auto known = counted(s)) return known;
        scale_ = scaling(s);
        for (long r = 0; r < size_; ++r)
            for (int at = starts_[r]; at < starts_[r + 1]; ++at)
                values_[at] = (stiffness_[at] - s * mass_[at]) * scale_[r] * scale_[columns_[at]];
        py::object suspended = py::module_::import("pyngcore").attr("SuspendTaskManager")();
        int previous = mkl_.set_threads != nullptr ? mkl_.set_threads(threads) : 0;
        int error = call(analysed_ ? 22 : 12);
        Count count{iparm_[22] / copies_, iparm_[13]};
        if (error == 0) count.error = backward_error();
        if (mkl_.set_threads != nullptr) mkl_.set_threads(previous);
        suspended = py::none();
        if (error != 0) return std::nullopt;
        analysed_ = true;
        ++factorisations_;
        taken_.push_back({s, count});
        return count;
    }

private:
    struct Taken {
        double at;
        Count count;
    };

    std::optional<Count> counted(double s) const {
        std::optional<long> below_s, above_s;  // the counts at the nearest points either side
        double low = -INFINITY, high = INFINITY, low_error = INFINITY, high_error = INFINITY;
        for (const Taken& taken : taken_) {
            if (taken.at == s) return taken.count;
            if (taken.count.perturbed != 0) continue;
            if (taken.at < s && taken.at > low) {
                low = taken.at;
                below_s = taken.count.below;
                low_error = taken.count.error;
            } else if (taken.at > s && taken.at < high) {
                high = taken.at;
                above_s = taken.count.below;
                high_error = taken.count.error;
            }
        }
        if (below_s && above_s && *below_s == *above_s)
            return Count{*below_s, 0, std::max(low_error, high_error)};
        return std::nullopt;
    }

    // D at s: the inverse square root of each row's largest |K - s M| entry, bounded by the
    // largest |K| and |M| ones (1 for an empty row).
    std::vector<double> scaling(double s) const {
        std::vector<double> d(size_);
        for (long r = 0; r < size_; ++r) {
            double row = stiffness_rows_[r] + std::fabs(s) * mass_rows_[r];
            d[r] = row > 0.0 && std::isfinite(row) ? 1.0 / std::sqrt(row) : 1.0;
        }
        return d;
    }

    // y = A x for the symmetric matrix whose upper triangle is values_.
    std::vector<double> product(const std::vector<double>& x) const {
        std::vector<double> y(size_, 0.0);
        for (long r = 0; r < size_; ++r)
            for (int at = starts_[r]; at < starts_[r + 1]; ++at) {
                int c = columns_[at];
                y[r] += values_[at] * x[c];
                if (c != r) y[c] += values_[at] * x[r];
            }
        return y;
    }

    // ||E|| of the factorisation just made, from one solve with a fixed random right-hand side b:
    // the normwise backward error ||b - A z|| / (||A|| ||z|| + ||b||) times ||A|| (infinity
    // norms; A is symmetric, so ||A||_2 is at most ||A||_inf).
    double backward_error() {
        std::vector<double> b(size_), z(size_, 0.0);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (double& value : b) {  // uniform in [-1, 1), the same every time
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            value = static_cast<double>(state >> 11) * 0x1.0p-52 - 1.0;
        }
        if (call(33, b.data(), z.data()) != 0) return INFINITY;
        std::vector<double> az = product(z);
        std::vector<double> rows(size_, 0.0);
        for (long r = 0; r < size_; ++r)
            for (int at = starts_[r]; at < starts_[r + 1]; ++at) {
                int c = columns_[at];
                rows[r] += std::fabs(values_[at]);
                if (c != r) rows[c] += std::fabs(values_[at]);
            }
        double residual = 0.0, norm = 0.0, z_norm = 0.0, b_norm = 0.0;
        for (long r = 0; r < size_; ++r) {
            residual = std::max(residual, std::fabs(b[r] - az[r]));
            norm = std::max(norm, rows[r]);
            z_norm = std::max(z_norm, std::fabs(z[r]));
            b_norm = std::max(b_norm, std::fabs(b[r]));
        }
        double error = norm * residual / (norm * z_norm + b_norm);
        return std::isfinite(error) ? error : INFINITY;
    }

    // NGSolve's CSR arrays (views into its memory, read here and not kept) and the free-DOF mask
    // as arrays of T.
    template <typename T>
    static Buffer<T> buffer(py::handle a) {
        return Buffer<T>(py::module_::import("numpy").attr("asarray")(a, py::arg("dtype") =
                                                                            py::dtype::of<T>()));
    }

    int call(int phase, double* b = nullptr, double* x = nullptr) {
        const int one = 1, mtype = -2, n = static_cast<int>(size_), quiet = 0;
        int error = 0;
        double unused = 0.0;
        started_ = true;
        py::gil_scoped_release released;
        mkl_.pardiso(handle_.data(), &one, &one, &mtype, &phase, &n, values_.data(),
                     starts_.data(), columns_.data(), nullptr, &one, iparm_.data(), &quiet,
                     b != nullptr ? b : &unused, x != nullptr ? x : &unused, &error);
        return error;
    }

    // Rows of the upper triangle in order, each row's columns ascending.
    template <typename Value>
    struct Upper {
        std::vector<int> starts, columns;
        std::vector<Value> stiffness, mass;
    };

    // The free rows and columns of the stored entries, with column >= row: the stored lower
    // triangle's transposed where the matrix is stored symmetrically. A counting sort by row keeps
    // the order in which entries come, so the columns of a row stay ascending.
    template <typename Value>
    static Upper<Value> upper_triangle(const Buffer<int64_t>& starts,
                                       const Buffer<int64_t>& columns,
                                       const Buffer<Value>& stiffness, const Buffer<Value>& mass,
                                       const std::vector<int64_t>& renumbered, long free,
                                       bool symmetric_storage) {
        const int64_t* start = starts.data();
        const int64_t* column = columns.data();
        long rows = starts.size() - 1;
        Upper<Value> upper;
        upper.starts.assign(free + 1, 0);
        auto each = [&](auto&& take) {
            for (long i = 0; i < rows; ++i) {
                int64_t r = renumbered[i];
                if (r < 0) continue;
                for (int64_t j = start[i]; j < start[i + 1]; ++j) {
                    int64_t c = renumbered[column[j]];
                    if (c < 0) continue;
                    if (symmetric_storage) {
                        if (c <= r) take(c, r, j);
                    } else if (c >= r) {
                        take(r, c, j);
                    }
                }
            }
        };
        each([&](int64_t row, int64_t, int64_t) { ++upper.starts[row + 1]; });
        for (long i = 0; i < free; ++i) upper.starts[i + 1] += upper.starts[i];
        std::vector<int> next(upper.starts.begin(), upper.starts.end() - 1);
        size_t count = upper.starts[free];
        upper.columns.resize(count);
        upper.stiffness.resize(count);
        upper.mass.resize(count);
        const auto* k = stiffness.data();
        const auto* m = mass.data();
        each([&](int64_t row, int64_t col, int64_t j) {
            int at = next[row]++;
            upper.columns[at] = static_cast<int>(col);
            upper.stiffness[at] = k[j];
            upper.mass[at] = m[j];
        });
        return upper;
    }

    // [[Re, -Im], [Im, Re]] of the Hermitian matrix whose upper triangle is `upper`: in a row r of
    // the first half, Re's upper part, then the upper-right block's -Im H[r, c] for every c,
    // which below r are Im H[c, r] of the upper triangle mirrored; then the second half's Re.
    void real_form(const Upper<std::complex<double>>& upper, long n) {
        size_ = 2 * n;
        std::vector<std::vector<int>> mirrored(n);  // per row r, the entries (c, r) with c < r
        for (long c = 0; c < n; ++c)
            for (int at = upper.starts[c]; at < upper.starts[c + 1]; ++at)
                if (upper.columns[at] > c) mirrored[upper.columns[at]].push_back(at);
        starts_.assign(size_ + 1, 0);
        auto put = [&](int column, double k, double m) {
            columns_.push_back(column);
            stiffness_.push_back(k);
            mass_.push_back(m);
        };
        for (long r = 0; r < n; ++r) {
            int first = upper.starts[r], last = upper.starts[r + 1];
            for (int at = first; at < last; ++at)
                put(upper.columns[at], upper.stiffness[at].real(), upper.mass[at].real());
            for (int at : mirrored[r])  // column c < r: Im H[c, r] at (r, n + c)
                put(static_cast<int>(n) + rows_of(upper, at), upper.stiffness[at].imag(),
                    upper.mass[at].imag());
            for (int at = first; at < last; ++at)
                put(static_cast<int>(n) + upper.columns[at], -upper.stiffness[at].imag(),
                    -upper.mass[at].imag());
            starts_[r + 1] = static_cast<int>(columns_.size());
        }
        for (long r = 0; r < n; ++r) {
            for (int at = upper.starts[r]; at < upper.starts[r + 1]; ++at)
                put(static_cast<int>(n) + upper.columns[at], upper.stiffness[at].real(),
                    upper.mass[at].real());
            starts_[n + r + 1] = static_cast<int>(columns_.size());
        }
    }

    // The row of the entry at `at` of `upper`.
    static int rows_of(const Upper<std::complex<double>>& upper, int at) {
        auto row = std::upper_bound(upper.starts.begin(), upper.starts.end(), at);
        return static_cast<int>(row - upper.starts.begin()) - 1;
    }

    Mkl mkl_;
    long copies_, size_ = 0, factorisations_ = 0;
    std::vector<int> starts_, columns_;
    std::vector<double> stiffness_, mass_, values_, stiffness_rows_, mass_rows_, scale_;
    std::vector<Taken> taken_;
    std::array<void*, 64> handle_{};
    std::array<int, 64> iparm_{};
    bool fits_ = false, started_ = false, analysed_ = false;
};

}  // namespace vantle::services::mode_finder::inertia
