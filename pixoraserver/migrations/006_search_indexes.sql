-- The assistant's search reads a user's items newest first and stops at its limit: items by
-- (scope, taken_at) give that order without sorting the whole scope, and an item's tags are
-- found from the item rather than by scanning every tag.

CREATE INDEX idx_items_scope_taken ON items (scope, taken_at);

CREATE INDEX idx_item_tags_item ON item_tags (item_id);
