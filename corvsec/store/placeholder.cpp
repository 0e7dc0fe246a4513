// Key store.
