-- Each account gets an identity of its own, drawn at random when it is created. A name can
-- be deleted and created again; work that began for the old account (a sign-in, a passkey
-- registration) compares this identity, not the name, before it writes for the account.

ALTER TABLE users ADD COLUMN account_id TEXT;

UPDATE users SET account_id = lower(hex(randomblob(16))) WHERE account_id IS NULL;

CREATE TRIGGER users_account_id AFTER INSERT ON users WHEN NEW.account_id IS NULL
BEGIN
    UPDATE users SET account_id = lower(hex(randomblob(16))) WHERE rowid = NEW.rowid;
END;
