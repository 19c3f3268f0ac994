// Placeholder: replaced by the html module.
