// Pages load their shared styles through /assets/global.css; nothing to inject yet.
export {};
