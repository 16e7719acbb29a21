// The step index of a quantized float, shared by FloatMarshaller and the compiled plans.
#ifndef RAVLIN_MARSHAL_FLOAT_STEPS_H
#define RAVLIN_MARSHAL_FLOAT_STEPS_H

#include <cmath>
#include <cstdint>

namespace marshaller {

// The value that step index `step` decodes to.
inline float float_of_step(std::int32_t step, float min, float precision) {
    return static_cast<float>(step * static_cast<double>(precision) + static_cast<double>(min));
}

// The last step index marshal sends, for an index field over 0 to N: N - 1. Step N decodes
// above max in exact arithmetic (N is the step count rounded up, plus one) and is never the
// index of a value in the range; but with a range finer than float resolution (max 1e7, step
// 0.5) it rounds, as a float, to max itself, so the search below would otherwise reach it.
inline std::int32_t float_last_sent(std::int32_t indexMax) {
    return indexMax > 0 ? indexMax - 1 : 0;
}

// How far, in steps, the quotient (value - min) / precision can lie from the step that the
// decoder agrees with: the decoder rounds to float, which moves a value by at most half a
// float unit (2^-24 of the largest magnitude), and the double arithmetic adds far less.
// Twice the first and a generous allowance for the second keep the bound safe.
inline double float_step_slack(float min, float max, float precision) {
    const double largest =
        std::fmax(std::fabs(static_cast<double>(min)), std::fabs(static_cast<double>(max)));
    return largest * (0x1p-22 + 0x1p-44) / static_cast<double>(precision);
}

// The largest step in 0 to `last` whose decoded value does not exceed `value`, for a value
// within the range, given the quotient (value - min) / precision. The quotient alone can land
// one step low (or high): the float precision is rarely the decimal step it stands for, so
// 1.0 / 0.05f comes out just below 20. Checking the neighbouring steps against the decoder
// itself makes every value the decoder can produce marshal back to itself, while a value
// between two steps still sends the lower one. Only a quotient within `slack` of a whole step
// needs that check; the quotient may be computed with a reciprocal, whose error is far below.
inline std::int32_t float_step_of(double quotient, float value, float min, float precision,
                                  std::int32_t last, double slack) {
    // No whole step within slack of the quotient: both ends of the interval truncate alike.
    // (Below 0 the low end truncates to 0 as well, and step 0 always decodes to min.)
    const double high = quotient + slack;
    if (high < last) {
        const auto step = static_cast<std::int32_t>(high);
        if (static_cast<std::int32_t>(quotient - slack) == step) return step;
    }
    std::int32_t step = quotient < last ? static_cast<std::int32_t>(quotient) : last;
    while (step < last && float_of_step(step + 1, min, precision) <= value) ++step;
    while (step > 0 && float_of_step(step, min, precision) > value) --step;
    return step;
}

inline std::int32_t float_step(float value, float min, float precision, std::int32_t last,
                               double slack) {
    const double quotient = (static_cast<double>(value) - static_cast<double>(min)) / precision;
    return float_step_of(quotient, value, min, precision, last, slack);
}

}  // namespace marshaller

#endif
