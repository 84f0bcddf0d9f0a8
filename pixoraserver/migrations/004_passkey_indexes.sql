-- Serves the listing of a user's passkeys at a passkey sign-in.

CREATE INDEX IF NOT EXISTS idx_passkeys_username ON passkeys(username);
