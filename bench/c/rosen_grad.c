/* Gradient of the extended Rosenbrock function, written by hand over columns:
   x holds nsym rows of n points each, g receives nsym rows of n partial derivatives. */
#include <stddef.h>

void rosen_grad(const double *restrict x, double *restrict g, size_t nsym, size_t n) {
    for (size_t i = 0; i + 1 < nsym; i += 2) {
        const double *restrict a = x + i * n, *restrict b = x + (i + 1) * n;
        double *restrict ga = g + i * n, *restrict gb = g + (i + 1) * n;
        for (size_t j = 0; j < n; ++j) {
            const double t = b[j] - a[j] * a[j];
            ga[j] = -400.0 * a[j] * t - 2.0 * (1.0 - a[j]);
            gb[j] = 200.0 * t;
        }
    }
}
