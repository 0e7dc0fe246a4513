// File layer.
