#pragma once
// Digital Butterworth filter design, computed the way scipy.signal.butter computes it
// (analog prototype, frequency transform, bilinear transform, expansion to polynomials),
// so that filters designed here match scipy's coefficients to the last bits.
#include <vector>

namespace dsp {

// Transfer function b(z)/a(z), coefficients in descending powers of z; a[0] == 1.
struct TransferFunction {
    std::vector<double> b;
    std::vector<double> a;
};

enum class FilterBand { lowpass, highpass };

// butter(order, wn, btype) with wn the cutoff as a fraction of the Nyquist frequency.
// Throws std::invalid_argument with scipy's messages, checked in scipy's order:
//   wn <= 0     "filter critical frequencies must be greater than 0"
//   order < 0   "Filter order must be a nonnegative integer"
//   wn >= 1     "Digital filter critical frequencies must be 0 < Wn < 1"
// A NaN wn is refused with the last message (scipy lets it through and designs a
// filter of NaNs). Order 0 gives b = a = [1].
TransferFunction butter(int order, double wn, FilterBand band);

}  // namespace dsp
