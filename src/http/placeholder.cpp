// Placeholder: replaced by the http module.
