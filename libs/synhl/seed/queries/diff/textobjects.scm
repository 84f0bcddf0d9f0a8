; Diff text objects: a hunk with its changes.
(hunk (changes) @function.inside) @function.around
