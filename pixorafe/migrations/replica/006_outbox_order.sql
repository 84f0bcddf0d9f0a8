-- A scope's pending changes in the order they are pushed: each push batch reads the oldest
-- entries of its scope from here instead of sorting every entry of the scope.
CREATE INDEX idx_outbox_scope_seq ON outbox (scope, seq_local);
