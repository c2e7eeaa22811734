ID = "construction"
TITLE = "construction"

def run(ctx):
    raise NotImplementedError
