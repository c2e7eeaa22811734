"""One module per workload; each exposes ID, TITLE and run(ctx) -> WorkloadResult."""
from . import (batch_gradients, batch_values, cache_and_calls, compile_time, construction, first_result,
               latency, one_call, sparse_hessians, sparse_scale)

ALL = [latency, batch_values, batch_gradients, sparse_hessians, construction, first_result,
       cache_and_calls, one_call, compile_time, sparse_scale]
