"""The house rules of every language of the tree, one command over all of them."""
