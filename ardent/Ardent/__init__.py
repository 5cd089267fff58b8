"""Stand-in for the kit's Ardent package: only its module BrainpyBase."""
