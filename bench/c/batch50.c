/* The ~50-operation function of the batch-values workload, written by hand:
   one pass over the points, each value computed as directly as C allows. */
#include <math.h>
#include <stddef.h>

void batch50(const double *restrict w, const double *restrict x, const double *restrict y,
             const double *restrict z, double *restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const double W = w[i], X = x[i], Y = y[i], Z = z[i];
        const double xy = X * Y, zw = Z * W, dxy = X - Y;
        out[i] = sin(X) * cos(Y) + exp(-(Z * Z)) * sqrt(1.0 + W * W)
               + log(1.0 + X * X + Y * Y) - tanh(Z - W)
               + xy * Z * W / (1.0 + dxy * dxy)
               + (X + 2.0 * Y - 3.0 * Z + 4.0 * W) * (0.5 * X - 0.25 * Y + 0.125 * W)
               + cos(X * Z + Y * W) * sin(X - Z)
               + (zw - xy) * (zw + xy);
    }
}
