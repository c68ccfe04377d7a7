// Replaced as the platform layer lands.
