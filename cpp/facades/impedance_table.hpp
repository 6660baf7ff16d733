// The Robin coefficient c(f) = i 2 pi f density / Z(f) of a wall whose impedance Z is tabulated
// over frequency, as samples that linear interpolation reads within kTolerance of c(f) (relative,
// at every frequency). Plain C++ on plain values; SoundDesk.add_impedance_table binds it.
//
// Z is linear between two samples a < b: Z(f) = sigma (f - p), p the complex frequency where its
// line vanishes. There c(f) = k f / (f - p) with k = i 2 pi density / sigma, and
// c''(f) = 2 k p / (f - p)^3. Linear interpolation over a piece [x0, x1] errs at f by at most
// (f - x0)(x1 - f) / 2 max|c''| (for complex values too: the error's kernel has one sign), so by
// at most
//     (sqrt x1 - sqrt x0)^2 |p| d_max / d_min^3,    d(f) = |f - p| over the piece,
// of |c(f)|, since (f - x0)(x1 - f) / f peaks at f = sqrt(x0 x1). Each piece is made about as
// long as this bound allows, read from d at its start, then checked over the whole piece as
// stored (shortened until it holds): the table meets the tolerance by construction, with about
// the fewest points that can (their density is sqrt(|p| / (4 tol)) / (sqrt f d(f))). Below the
// first sample and beyond the last Z is held and c exactly linear: no points are needed there.
//
// Frequencies between two samples are offsets from the first in units of the second, impedances
// in units of a power of two (exactly), so no step overflows or loses the digits of close
// samples; the coefficients are put together by their binary exponents for the same reason.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace vantle::facades::impedance {

using complex = std::complex<double>;

constexpr double kTolerance = 1e-5;                       // relative to |c(f)|, every f
constexpr double kPlacementTolerance = 0.9 * kTolerance;  // the rest is left to rounding
constexpr std::size_t kPointBudget = 1'000'000;           // points between samples, per table
// Where the line of Z between two samples comes closest to zero, Z is the nearer sample plus a
// step about as large: a |Z| below this fraction of that sample's counts as zero, since the
// coefficient's rounding there (about 1e-16 over that fraction) would come near the tolerance.
// Measured against the segment's own sample, not the larger one: [415, 1e12] never nears zero.
constexpr double kZeroFraction = 1e-8;
constexpr double kHighestHertz = DBL_MAX / 2;  // the table holds a point at twice the last sample

enum class Fault {
    none,
    through_zero,       // Z vanishes (to kZeroFraction of the nearer sample) between two samples
    too_many_points,    // the whole table would take more than kPointBudget points
    too_close_points,   // the points of an interval would be closer than a float tells apart
    overflow,           // a coefficient beyond a float's range
};

struct Table {
    std::vector<double> hertz;
    std::vector<complex> coefficient;
    Fault fault = Fault::none;
    std::size_t interval = 0;  // a fault between samples: from sample `interval` to the next
    std::size_t at = 0;        // an overflow: the point
};

// The binary exponent that puts the largest part of two impedances in [1, 2).
inline int exponent_of(complex a, complex b) {
    double largest = std::max({std::abs(a.real()), std::abs(a.imag()), std::abs(b.real()),
                               std::abs(b.imag())});
    return std::ilogb(largest);
}

inline complex scaled(complex z, int exponent) {
    return {std::ldexp(z.real(), -exponent), std::ldexp(z.imag(), -exponent)};
}

// i 2 pi hertz density / (z 2^exponent), assembled by binary exponents: no step overflows, and the
// result is inf only where the coefficient itself is beyond a float's range.
inline complex coefficient(double hertz, double density, complex z, int exponent) {
    int hertz_exponent = 0, density_exponent = 0;
    double product = std::frexp(hertz, &hertz_exponent) * std::frexp(density, &density_exponent);
    complex c = complex(0.0, 2.0 * std::numbers::pi * product) / z;
    int e = hertz_exponent + density_exponent - exponent;
    return {std::ldexp(c.real(), e), std::ldexp(c.imag(), e)};
}

inline complex coefficient(double hertz, double density, complex impedance) {
    int e = exponent_of(impedance, impedance);
    return coefficient(hertz, density, scaled(impedance, e), e);
}

// Z between two samples a < b. A frequency f is held as its offset (f - a) / b, in units of b
// from the first sample, which keeps its digits where the samples are close (u = f / b near 1
// would lose them); impedances are in units of 2^exponent.
struct Line {
    double a, b, start, width;  // start = a / b, width = (b - a) / b
    complex za, zb;
    int exponent;
    complex pole;  // the offset where the line of Z vanishes; not finite for a constant Z
    double pole_size;  // |p| / b

    Line(double a_hertz, double b_hertz, complex z_a, complex z_b)
        : a(a_hertz), b(b_hertz), start(a_hertz / b_hertz), width((b_hertz - a_hertz) / b_hertz),
          exponent(exponent_of(z_a, z_b)) {
        za = scaled(z_a, exponent);
        zb = scaled(z_b, exponent);
        pole = za == zb ? complex(INFINITY) : -za * width / (zb - za);
        pole_size = std::abs(start + pole);
    }

    bool linear() const { return !std::isfinite(pole.real()) || !std::isfinite(pole.imag()); }

    // Whether Z comes within kZeroFraction of the nearer sample's size of zero between them. A
    // line whose closest approach is at a sample (or that is constant, 0 / 0) stays as far from
    // zero as that sample, which is not zero.
    //
    // Everything is measured from the nearer sample: the parts of the line from each end, and
    // the distance of the line from zero as its cross product with that sample over the step.
    // The step's rounding (of the larger sample's size) then moves that distance by the rounding
    // of the nearer sample only, where the closest point found by stepping from it would carry
    // the step's: [1, -1e-12] passes through zero, though 1e-12 before the second sample.
    bool passes_through_zero() const {
        complex step = zb - za;
        double from_a = -std::real(std::conj(za) * step) / std::norm(step);
        double from_b = std::real(std::conj(zb) * step) / std::norm(step);
        if (!(from_a > 0.0 && from_b > 0.0)) return false;
        complex nearer = from_a <= from_b ? za : zb;
        double distance = std::abs(std::imag(std::conj(nearer) * step)) / std::abs(step);
        return distance <= kZeroFraction * std::abs(nearer);
    }

    // Z at a frequency between the samples, from the nearer one: the step added is then at most
    // half the line's, so a Z far smaller at one sample than at the other keeps its digits.
    complex impedance(double hertz) const {
        if (hertz - a <= b - hertz) return za + (hertz - a) / (b - a) * (zb - za);
        return zb - (b - hertz) / (b - a) * (zb - za);
    }

    double distance(double offset) const {
        return std::hypot(offset - pole.real(), pole.imag());
    }

    // sqrt u1 - sqrt u0 of the offsets o0 < o1, without the cancellation of the difference.
    double root_step(double o0, double o1) const {
        return (o1 - o0) / (std::sqrt(start + o1) + std::sqrt(start + o0));
    }

    // The bound above on the relative error of the piece [o0, o1], in the order that keeps a far
    // pole from overflowing.
    double error_bound(double o0, double o1) const {
        double near = distance(std::clamp(pole.real(), o0, o1));
        double far = std::max(distance(o0), distance(o1));
        double root = root_step(o0, o1);
        return root * root * (pole_size / near) * (far / near) / near;
    }

    // About how many points the interval takes: the density of points integrated, bounded in
    // closed form (by 1/sqrt(u) at the start, or by d at its least).
    double demand() const {
        if (linear()) return 0.0;
        double real = pole.real(), imag = std::abs(pole.imag());
        double integral = 2.0 * root_step(0.0, width) / distance(std::clamp(real, 0.0, width));
        if (start > 0.0) {
            double along = imag > 0.0 ? std::asinh((width - real) / imag) - std::asinh(-real / imag)
                                      : std::abs(std::log((width - real) / -real));
            integral = std::min(integral, along / std::sqrt(start));
        }
        return std::sqrt(pole_size / (4.0 * kTolerance)) * integral;
    }

    // Appends the points strictly between a and b, at most `room` of them. Each piece is checked
    // between the frequencies stored, as rounded to floats.
    Fault place(double density, std::size_t room, Table& table) const {
        if (linear()) return Fault::none;
        double reach = 0.8 * std::sqrt(kPlacementTolerance / pole_size);
        double offset = 0.0, hertz = a;
        for (std::size_t placed = 0;; ++placed) {
            // sqrt u grows by reach d: the bound at 0.64 of its limit where d holds.
            double root = reach * distance(offset);
            double next = std::min(offset + root * (2.0 * std::sqrt(start + offset) + root), width);
            double next_hertz = b, stored = width;
            for (;;) {
                next_hertz = next < width ? a + next * b : b;
                stored = next_hertz < b ? (next_hertz - a) / b : width;
                if (!(error_bound(offset, stored) > kPlacementTolerance)) break;  // 0 / 0 too
                next = offset + 0.7 * (next - offset);
            }
            if (next_hertz >= b) return Fault::none;
            if (!(next_hertz > hertz)) return Fault::too_close_points;
            if (placed == room) return Fault::too_many_points;
            table.hertz.push_back(next_hertz);
            table.coefficient.push_back(
                coefficient(next_hertz, density, impedance(next_hertz), exponent));
            offset = stored;
            hertz = next_hertz;
        }
    }
};

// Z(f) of the samples: linear between them, held beyond them.
inline complex impedance_at(const std::vector<double>& hertz,
                            const std::vector<complex>& impedances, double f) {
    std::size_t k = std::upper_bound(hertz.begin(), hertz.end(), f) - hertz.begin();
    if (k == 0) return impedances.front();
    if (k == hertz.size()) return impedances.back();
    Line line(hertz[k - 1], hertz[k], impedances[k - 1], impedances[k]);
    complex z = line.impedance(f);
    return {std::ldexp(z.real(), line.exponent), std::ldexp(z.imag(), line.exponent)};
}

// The table of a wall with impedances[k] at hertz[k] (finite, non-zero; hertz finite, >= 0,
// strictly increasing, at most kHighestHertz): 0 at 0 Hz, the samples, the points between them and
// one at twice the last (1 Hz after a single sample at 0 Hz), or the fault that stops it. A
// density that is not finite is left in the coefficients, for validation to report.
inline Table tabulate(const std::vector<double>& hertz, const std::vector<complex>& impedances,
                      double density) {
    Table table;
    std::vector<Line> lines;
    for (std::size_t k = 1; k < hertz.size(); ++k) {
        lines.emplace_back(hertz[k - 1], hertz[k], impedances[k - 1], impedances[k]);
        if (lines.back().passes_through_zero()) {
            table.fault = Fault::through_zero;
            table.interval = k - 1;
            return table;
        }
    }
    auto add_sample = [&](double f, complex z) {
        table.hertz.push_back(f);
        table.coefficient.push_back(coefficient(f, density, z));
    };
    if (hertz.front() > 0.0) add_sample(0.0, impedances.front());
    add_sample(hertz.front(), impedances.front());
    std::size_t room = kPointBudget;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        std::size_t before = table.hertz.size();
        Fault fault = lines[k].place(density, room, table);
        if (fault != Fault::none) {
            table.fault = fault;
            table.interval = k;
            if (fault == Fault::too_many_points)
                table.interval = std::max_element(lines.begin(), lines.end(),
                                                  [](const Line& x, const Line& y) {
                                                      return x.demand() < y.demand();
                                                  }) -
                                 lines.begin();
            return table;
        }
        room -= table.hertz.size() - before;
        add_sample(hertz[k + 1], impedances[k + 1]);
    }
    double last = hertz.back();
    add_sample(last > 0.0 ? 2.0 * last : 1.0, impedances.back());
    if (std::isfinite(density))
        for (std::size_t k = 0; k < table.coefficient.size(); ++k)
            if (!std::isfinite(table.coefficient[k].real()) ||
                !std::isfinite(table.coefficient[k].imag())) {
                table.fault = Fault::overflow;
                table.at = k;
                return table;
            }
    return table;
}

}  // namespace vantle::facades::impedance
