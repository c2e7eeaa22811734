ID = "first_result"
TITLE = "first_result"

def run(ctx):
    raise NotImplementedError
