"""One module per workload; each exposes ID, TITLE and run(ctx) -> WorkloadResult."""
from . import (batch_gradients, batch_values, cache_and_calls, construction, first_result,
               latency, one_call, sparse_hessians)

ALL = [latency, batch_values, batch_gradients, sparse_hessians, construction, first_result,
       cache_and_calls, one_call]
