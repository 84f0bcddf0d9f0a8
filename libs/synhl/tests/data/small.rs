/// A counter.
pub struct Counter {
    count: u32,
}

impl Counter {
    pub fn bump(&mut self) -> u32 {
        self.count += 1; // one more
        println!("now {}", self.count);
        self.count
    }
}
