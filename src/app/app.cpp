// Placeholder: replaced by the application core.
