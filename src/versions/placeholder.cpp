// Placeholder: replaced by the versions module.
