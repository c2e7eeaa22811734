"""Shared helpers of kiv's benchmark suite: timing, agreement checks, systems and reporting."""
