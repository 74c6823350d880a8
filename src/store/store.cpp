namespace kiv::store {}
