// Placeholder: replaced by the htmlutil module.
