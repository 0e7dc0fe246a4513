// Crypto layer.
