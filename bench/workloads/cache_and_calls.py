ID = "cache_and_calls"
TITLE = "cache_and_calls"

def run(ctx):
    raise NotImplementedError
