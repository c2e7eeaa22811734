"""One module per workload; each exposes ID, TITLE and run(ctx) -> WorkloadResult."""
from . import (batch_gradients, batch_values, cache_and_calls, compile_time, construction, dask_points,
               first_result, latency, naming, numpy_style, one_call, optimize, parameter_fit, sparse_hessians,
               sparse_scale, stiff_ode, threads)

ALL = [latency, batch_values, batch_gradients, sparse_hessians, construction, first_result,
       cache_and_calls, one_call, compile_time, sparse_scale, stiff_ode, optimize, threads, dask_points, naming,
       parameter_fit, numpy_style]
